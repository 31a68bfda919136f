#pragma once
// The page's "restart-application" request, answered by the delegate's restart: null once the new
// instance has started, else the delegate's failure text.
#include <functional>
#include <string>
#include <utility>

#include "desktop/bridge/ports.h"

namespace vorlune::desktop::app {

class RestartPort final : public bridge::ApplicationPort {
 public:
  // The delegate's restartApplication; it answers once, or never when quit has begun.
  using Restart = std::function<void(std::function<void(bool, std::string)> answer)>;
  explicit RestartPort(Restart restart) : restart_(std::move(restart)) {}
  void restartApplication(bridge::Reply reply) override {
    restart_([reply = std::move(reply)](bool started, const std::string& failure) {
      if (started) return reply(true, nullptr);
      reply(false, failure);
    });
  }

 private:
  Restart restart_;
};

}  // namespace vorlune::desktop::app
