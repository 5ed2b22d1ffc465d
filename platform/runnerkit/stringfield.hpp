// A JSON reply of one long text under one key, written as it is escaped.
//
//   (void)runnerkit::WriteJSONStringField(w, 200, "diff", diff);  // {"diff":"..."}\n
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/net/http.hpp"

namespace qvl::runnerkit {

// How much of the text `WriteJSONStringField` escapes and writes at a time.
inline constexpr size_t kStringFieldSlice = size_t{256} << 10;

// Writes {key: text} with `status`, byte for byte as `WriteJSONValue` would,
// but escapes and sends the text a slice at a time: a diff or a file of
// hundreds of megabytes is not copied into a value and then into its
// encoding beside the text itself.
Result<> WriteJSONStringField(net::ResponseWriter& w, int status, std::string_view key, std::string_view text);

}  // namespace qvl::runnerkit
