// The passes that hand what the person made on this machine to the control
// plane in the machine's name: a media upload (a QA proof's frames), a
// screen recording saved in a workspace, and a work hand-in. Each adds the
// machine's credential, sends and gives the control plane's answer back.
// The credential and the control-plane address are read afresh on every
// request, so a token written while the runner runs is used at once.
//
//   mux.Handle("/media/put", guard({{"POST", [](auto& w, auto& r) { cloudpass::handleMediaPut(w, r); }}}));
//   mux.Handle("/recordings/upload",
//              guard({{"POST", [root](auto& w, auto& r) { cloudpass::handleRecordingUpload(w, r, root); }}}));
//
// What leaves as text leaves through the secret mask: every string of a
// hand-in and of a media record. A recording cannot be masked, so only a
// WebM file beneath the workspaces root is sent, opened without following
// a link out of the root.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/net/http.hpp"

namespace qvl::cloudpass {

// The most of a media upload that is read.
inline constexpr size_t kMaxMediaBody = size_t{4} << 20;
// The most of a work hand-in that is read.
inline constexpr size_t kMaxWorkBody = size_t{1} << 20;
// The most of a recording upload's request that is read.
inline constexpr size_t kMaxUploadRequest = size_t{64} << 10;
// The most of a control-plane answer that is kept.
inline constexpr size_t kMaxAnswer = size_t{1} << 20;

// The refusal of a machine without a service token.
inline constexpr std::string_view kNotLinked =
    "эта машина не связана с аккаунтом: положи бирюльку в QUORVEL_M2M_TOKEN или ~/.quorvel/m2m.token";

// POST /media/put: the body (a JSON object of at most 4 MiB) with its
// strings masked, except the pictures' base64 members `image` and `thumb`,
// to the control plane's POST /api/media; its answer passed on.
void handleMediaPut(net::ResponseWriter& w, net::Request& r);

// POST /work/submit: the hand-in (JSON, at most 1 MiB) with its strings
// masked, to POST /api/work; its answer passed on.
void handleWorkSubmit(net::ResponseWriter& w, net::Request& r);

// POST /recordings/upload: the WebM recording named by the body's `path`
// (beneath `root`, the workspaces root) to POST /api/recordings with the
// query keys case, env, project and run; the file is removed once the
// control plane answered below 300 with a `url`, and the answer is 200
// with its `id` and `url`.
void handleRecordingUpload(net::ResponseWriter& w, net::Request& r, const std::string& root);

// `v` with every string masked; with `keep_pictures`, the members `image`
// and `thumb` of the top object stay as they are when they hold base64
// text (picture bytes, which the mask would only break).
[[nodiscard]] base::Json Masked(base::Json v, bool keep_pictures);

}  // namespace qvl::cloudpass
