#include "server/src/registry/context_key.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace nimbra::server::registry {
namespace {

TEST(ContextKey, FormatsTheFourParts) {
  EXPECT_EQ(make_context_key("w0", 1, 0, 3), "w0:tp1:pp0:dev3");
  EXPECT_EQ(make_context_key("a:x", 0, 2, -1), "a:x:tp0:pp2:dev-1");
}

TEST(ContextKey, ReadsTheInstanceFromTheRight) {
  struct Case {
    std::string_view key;
    std::optional<std::string_view> instance;
  };
  const Case cases[] = {
      {"w0:tp1:pp0:dev3", "w0"},
      {"a:x:tp0:pp0:dev0", "a:x"},
      {"a:tp0:pp0:dev0:tp1:pp0:dev0", "a:tp0:pp0:dev0"},
      {":tp0:pp0:dev0", ""},
      {"a:tp0:pp0:dev-2", "a"},
      {"a:tp0:pp0", std::nullopt},
      {"a:tp:pp0:dev0", std::nullopt},
      {"a:tp0:pp0:devx", std::nullopt},
      {"a:pp0:tp0:dev0", std::nullopt},
      {"tp0:pp0:dev0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(context_key_instance(c.key), c.instance);
  }
}

}  // namespace
}  // namespace nimbra::server::registry
