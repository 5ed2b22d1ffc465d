// Feeds arbitrary bytes to the YAML reader and to the flow and policy
// readers behind it, as `qvl validate` would read a file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/schema/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qvl::schema::NormaliseYAML(in);
  (void)qvl::schema::ParseFile("flow.yaml", in);
  (void)qvl::schema::ParseFile("flow.json", in);
  (void)qvl::schema::ParsePolicyFile("policy.yaml", in);
  return 0;
}
