// Feeds arbitrary bytes to the JSON decoder: whatever it accepts must encode
// and decode back to the same value. The same bytes as a string go through
// the encoder's string writer, with and without the markup escapes: both
// forms must decode to the bytes with each invalid byte of UTF-8 replaced.
// The scanner that edits JSON text in place must find, in text that
// decoded to an object or a list, each member or element as the decoder
// read it; in any other text its offsets must stay inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/json_scan.hpp"
#include "platform/base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = qvl::base::Unmarshal(in);
  if (v) {
    auto again = qvl::base::Unmarshal(qvl::base::Marshal(*v));
    if (!again || qvl::base::Marshal(*again) != qvl::base::Marshal(*v)) std::abort();
  }
  const size_t open = qvl::base::SkipJSONSpace(in, 0);
  const qvl::base::JSONContainer c = qvl::base::ScanJSONContainer(in, open);
  if (c.close > in.size()) std::abort();
  for (const auto& it : c.items) {
    if (it.begin > it.value_begin || it.value_begin > it.value_end || it.value_end > in.size()) std::abort();
  }
  if (v && (v->is_object() || v->is_array())) {
    const qvl::base::Json& whole = *v;
    if (c.close >= in.size() || in[c.close] != (whole.is_object() ? '}' : ']')) std::abort();
    // Each member as the decoder kept it: all of them in order, or, where
    // it folded a repeated key, the last one written.
    const bool all = whole.is_array() || whole.as_object().size() == c.items.size();
    if (whole.is_array() && whole.size() != c.items.size()) std::abort();
    for (size_t k = 0; k < c.items.size(); ++k) {
      const auto& it = c.items[k];
      auto item = qvl::base::Unmarshal(in.substr(it.value_begin, it.value_end - it.value_begin));
      if (!item) std::abort();
      const qvl::base::Json* want = nullptr;
      if (whole.is_array()) {
        want = &whole[k];
      } else if (all) {
        if (whole.as_object()[k].first != it.key) std::abort();
        want = &whole.as_object()[k].second;
      } else if (qvl::base::LastJSONMember(c.items, it.key) == &it) {
        want = whole.find(it.key);
        if (want == nullptr) std::abort();
      }
      if (want && qvl::base::Marshal(*item) != qvl::base::Marshal(*want)) std::abort();
    }
  }
  (void)qvl::base::DecodeFirst(in, size / 2 + 1);
  std::string want;  // each byte that starts no character becomes U+FFFD
  for (std::string_view rest = in; !rest.empty();) {
    auto [r, n] = qvl::base::DecodeRune(rest);
    if (r == qvl::base::kRuneError && n == 1) {
      want += "\uFFFD";
    } else {
      want.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  for (const bool html : {true, false}) {
    std::string quoted = "[";  // appended to text already there
    qvl::base::AppendJSONString(quoted, in, html);
    quoted += "]";
    auto back = qvl::base::Unmarshal(quoted);
    if (!back || back->size() != 1 || (*back)[0].as_string() != want) std::abort();
  }
  return 0;
}
