#ifndef HALVORO_INTERNAL_CONFIG_SCOPED_ENV_H_
#define HALVORO_INTERNAL_CONFIG_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvoro::config {

// For tests: changes environment variables and puts every variable it
// touched back as it was when the ScopedEnv ends. Not thread-safe, like the
// environment itself; use it before starting threads that read it.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.has_value()) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }
  // Set(name, *value), or Unset(name) when there is no value.
  void SetOrUnset(const std::string& name,
                  const std::optional<std::string>& value) {
    if (value.has_value()) {
      Set(name, *value);
    } else {
      Unset(name);
    }
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(
        name, v == nullptr ? std::nullopt : std::optional<std::string>(v));
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace halvoro::config

#endif  // HALVORO_INTERNAL_CONFIG_SCOPED_ENV_H_
