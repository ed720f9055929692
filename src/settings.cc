#include "settings.h"

ConnSettings connSettingsFromEnv(const EnvLookup& env) {
  ConnSettings s;
  auto take = [&](const char* name, std::string* field) {
    std::optional<std::string> v = env(name);
    if (v && !v->empty()) *field = *v;
  };
  take("PGHOST", &s.host);
  take("PGPORT", &s.port);
  take("PGUSER", &s.user);
  take("PGDATABASE", &s.dbname);
  take("PGSSLMODE", &s.sslmode);
  std::optional<std::string> pw = env("PGPASSWORD");
  if (pw && !pw->empty()) s.password = *pw;
  return s;
}

std::string percentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string connectionUrl(const ConnSettings& s) {
  std::string url = "postgres://";
  url += percentEncode(s.user);
  if (s.password) url.append(":").append(percentEncode(*s.password));
  url.append("@");
  if (s.host.find(':') != std::string::npos) {
    url.append("[").append(s.host).append("]");  // an IPv6 address
  } else {
    url.append(percentEncode(s.host));  // also covers a socket directory such as /run/postgresql
  }
  url.append(":").append(percentEncode(s.port));
  url.append("/").append(percentEncode(s.dbname));
  url.append("?port=").append(percentEncode(s.port));
  url.append("&sslmode=").append(percentEncode(s.sslmode));
  return url;
}
