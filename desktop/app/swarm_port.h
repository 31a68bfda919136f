#pragma once
// The swarm agent's supervisor behind the delegate's port.
#include <memory>

#include "desktop/app/app_delegate.h"
#include "platform/bundle/bundle.h"
#include "platform/http/http_client.h"
#include "platform/queue/serial_queue.h"

namespace vorlune::desktop::app {

// The supervisor runs on queues of its own and reports on `main`; `launcher` lives for the whole program.
std::unique_ptr<SwarmPort> makeSwarmPort(const platform::Bundle& bundle, std::shared_ptr<platform::SerialQueue> main,
                                         std::shared_ptr<platform::HttpClient> http, platform::Launcher& launcher);

}  // namespace vorlune::desktop::app
