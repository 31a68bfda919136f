// The chat template that the engine recognises as the stock one: the published template of
// the Qwen2.5 instruct models in its tool-call form, as their GGUF files carry it. The build
// derives its bytes from the pinned llama.cpp tree and checks their digest
// (stock_template.cmake). The default system sentence is kept beside it, since rendering
// must add it explicitly.
#include "worker/engine/prompt.h"

namespace vorlune::inference {

namespace {
constexpr std::string_view kStockText =
#include "worker/stock_chat_template.inc"
    ;
static_assert(kStockText.size() == 2509);
}  // namespace

const std::string_view kStockChatTemplate = kStockText;

const std::string_view kStockDefaultSystemSentence =
    "You are Qwen, created by Alibaba Cloud. You are a helpful assistant.";

}  // namespace vorlune::inference
