// A chat-completions server's reply body, as a success and as an error.

#include "FuzzInput.h"
#include "ai/OpenAIChatClient.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        (void)OpenAIChatClient::ChatResponse::decode(body);
    } catch (const OpenAIChatClient::DecodingError&) {}
    (void)OpenAIChatClient::ErrorResponse::decode(body);
    return 0;
}
