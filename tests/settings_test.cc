#include "settings.h"

#include <gtest/gtest.h>

#include <map>

namespace {

ConnSettings fromEnv(std::map<std::string, std::string> env) {
  return connSettingsFromEnv([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Settings, DefaultsAndEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
  } cases[] = {
      {{}, "postgres://postgres@127.0.0.1:63666/KOVA?port=63666&sslmode=disable"},
      {{{"PGPASSWORD", ""}, {"PGHOST", ""}},
       "postgres://postgres@127.0.0.1:63666/KOVA?port=63666&sslmode=disable"},
      {{{"PGHOST", "db.example"},
        {"PGPORT", "5432"},
        {"PGUSER", "reader"},
        {"PGPASSWORD", "s3cret"},
        {"PGDATABASE", "other"},
        {"PGSSLMODE", "require"}},
       "postgres://reader:s3cret@db.example:5432/other?port=5432&sslmode=require"},
      {{{"PGPASSWORD", "p@ss:w/rd?#%&= x"}, {"PGUSER", "a b@c"}},
       "postgres://a%20b%40c:p%40ss%3Aw%2Frd%3F%23%25%26%3D%20x@127.0.0.1:63666/KOVA?port=63666&"
       "sslmode=disable"},
      {{{"PGHOST", "::1"}}, "postgres://postgres@[::1]:63666/KOVA?port=63666&sslmode=disable"},
      {{{"PGHOST", "/run/postgresql"}, {"PGDATABASE", "K\xC3\xB2va/x"}},
       "postgres://postgres@%2Frun%2Fpostgresql:63666/K%C3%B2va%2Fx?port=63666&sslmode=disable"},
  };
  for (const Case& c : cases) EXPECT_EQ(connectionUrl(fromEnv(c.env)), c.url);
}

TEST(Settings, NoPasswordMeansNone) {
  EXPECT_FALSE(fromEnv({}).password.has_value());
  EXPECT_FALSE(fromEnv({{"PGPASSWORD", ""}}).password.has_value());
  EXPECT_EQ(fromEnv({{"PGPASSWORD", "x"}}).password, "x");
}

}  // namespace
