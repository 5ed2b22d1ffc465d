// Feeds arbitrary bytes to the JSON decoder: whatever it accepts must encode
// and decode back to the same value. The same bytes as a string go through
// the encoder's string writer, with and without the markup escapes: both
// forms must decode to the bytes with each invalid byte of UTF-8 replaced.
// The scanner that edits JSON text in place must find, in text that
// decoded to an object or a list, each member or element as the decoder
// read it; in any other text its offsets must stay inside it.
// The walk over a document kept only up to a bound must read such text
// whole, item by item as the scanner does, and any cut of it without a
// syntax error, seeing the same items up to the cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/json_prefix.hpp"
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
  if (v && (v->is_object() || v->is_array())) {
    std::vector<std::string> keys, values;  // the whole walk, as written
    auto whole = qvl::base::WalkJSONPrefix(in, [&](const qvl::base::JSONPrefixItem& it) {
      if (it.value == nullptr || it.text.data() < in.data() || it.text.data() + it.text.size() > in.data() + in.size())
        std::abort();
      keys.emplace_back(it.key);
      values.emplace_back(it.text);
      return true;
    });
    if (!whole || *whole != qvl::base::JSONPrefixEnd::Closed || keys.size() != c.items.size()) std::abort();
    for (size_t k = 0; k < keys.size(); ++k) {
      const auto& it = c.items[k];
      if (keys[k] != it.key || values[k] != in.substr(it.value_begin, it.value_end - it.value_begin)) std::abort();
    }
    const std::string_view cut = in.substr(0, size / 2);
    size_t seen = 0;
    auto part = qvl::base::WalkJSONPrefix(cut, [&](const qvl::base::JSONPrefixItem& it) {
      if (seen >= keys.size() || keys[seen] != it.key) std::abort();
      if (it.value != nullptr ? it.text != values[seen] : !qvl::base::HasPrefix(values[seen], it.text)) std::abort();
      ++seen;
      return true;
    });
    if (!part || *part == qvl::base::JSONPrefixEnd::Stopped) std::abort();
  } else {
    (void)qvl::base::WalkJSONPrefix(in, [](const qvl::base::JSONPrefixItem&) { return true; });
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
