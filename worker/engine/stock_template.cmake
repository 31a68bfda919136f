# Derives the recognised stock chat template from the pinned llama.cpp tree. Qwen2.5 instruct
# GGUF files carry that tree's Qwen2.5 template with the tool-call example written in doubled
# outer braces; the result must match the published bytes exactly, or the build stops.
set(vorlune_qwen_source "${VORLUNE_TEMPLATE_DIR}/Qwen-Qwen2.5-7B-Instruct.jinja")
set(vorlune_stock_template_file "${CMAKE_BINARY_DIR}/generated/stock-chat-template.jinja")
set(vorlune_stock_template_inc "${CMAKE_BINARY_DIR}/generated/worker/stock_chat_template.inc")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${vorlune_qwen_source}")

file(READ "${vorlune_qwen_source}" vorlune_qwen_text)
set(vorlune_single [[{\"name\": <function-name>, \"arguments\": <args-json-object>}]])
string(FIND "${vorlune_qwen_text}" "${vorlune_single}" vorlune_at)
if(vorlune_at EQUAL -1)
  message(FATAL_ERROR "${vorlune_qwen_source} lacks the tool-call example line")
endif()
string(REPLACE "${vorlune_single}" "{${vorlune_single}}" vorlune_stock_text "${vorlune_qwen_text}")
string(LENGTH "${vorlune_stock_text}" vorlune_stock_length)
string(SHA256 vorlune_stock_digest "${vorlune_stock_text}")
if(NOT vorlune_stock_length EQUAL 2509
   OR NOT vorlune_stock_digest STREQUAL "d5495a1e5db0611132a97e46a65dbb64a642a499421228b9c8b93229097fa9a4")
  message(FATAL_ERROR "stock chat template derived from ${vorlune_qwen_source} is not the published one "
                      "(${vorlune_stock_length} bytes, SHA-256 ${vorlune_stock_digest})")
endif()
string(FIND "${vorlune_stock_text}" ")qwen\"" vorlune_at)
if(NOT vorlune_at EQUAL -1)
  message(FATAL_ERROR "stock chat template holds the raw string delimiter")
endif()

# Written verbatim, and replaced only when the bytes change so that nothing rebuilds needlessly.
function(vorlune_write_if_changed path text)
  file(WRITE "${path}.new" "${text}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endfunction()
vorlune_write_if_changed("${vorlune_stock_template_file}" "${vorlune_stock_text}")
vorlune_write_if_changed("${vorlune_stock_template_inc}" "R\"qwen(${vorlune_stock_text})qwen\"\n")
# Tests and benchmarks embed the same bytes into their models.
set(VORLUNE_STOCK_TEMPLATE_FILE "${vorlune_stock_template_file}" CACHE INTERNAL "")
