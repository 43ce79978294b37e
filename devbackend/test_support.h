#ifndef HALVORO_DEVBACKEND_TEST_SUPPORT_H_
#define HALVORO_DEVBACKEND_TEST_SUPPORT_H_

#include <memory>
#include <utility>

#include "devbackend/devbackend.h"
#include "gtest/gtest.h"

namespace halvoro::devbackend {

// Starts a fake backend with `options` into *backend. A backend that cannot
// start is a fatal failure of the calling test (wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop there).
inline void StartBackend(std::unique_ptr<Backend>* backend,
                         const Options& options = {}) {
  absl::StatusOr<std::unique_ptr<Backend>> started = Backend::Start(options);
  ASSERT_TRUE(started.ok()) << started.status();
  *backend = *std::move(started);
}

}  // namespace halvoro::devbackend

#endif  // HALVORO_DEVBACKEND_TEST_SUPPORT_H_
