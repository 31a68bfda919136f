#pragma once
// The swarm agent's supervisor behind the delegate's port.
#include <memory>

#include "desktop/app/app_delegate.h"
#include "platform/bundle/bundle.h"
#include "platform/http/http_client.h"
#include "platform/queue/serial_queue.h"

namespace vorlune::desktop::app {

std::unique_ptr<SwarmPort> makeSwarmPort(const platform::Bundle& bundle, platform::SerialQueue& main,
                                         std::shared_ptr<platform::HttpClient> http);

}  // namespace vorlune::desktop::app
