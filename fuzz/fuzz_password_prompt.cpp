// A peer's output, read in chunks of any size, goes through the password
// prompt tracker: the answer never depends on how the bytes were cut into
// reads, it is the prompt rule's answer on the open line whenever that line
// fits the tracker's tail, and a line end or a clear always ends a prompt.
#include <string>
#include <string_view>

#include "core/password_prompt.h"
#include "fuzz_support.h"

using terminal_text::is_password_prompt;
using terminal_text::PromptTracker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the read size, small enough to cut every prompt.
    const size_t cut = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    PromptTracker whole, chunked;
    whole.feed(text);
    for (size_t at = 0; at < text.size(); at += cut) chunked.feed(text.substr(at, cut));
    if (whole.asks_for_password() != chunked.asks_for_password())
        fuzz::fail("the answer depends on how the output was cut into reads");

    // The open line: after the last line feed; as shown, without carriage returns.
    const size_t lf = text.rfind('\n');
    const std::string_view last = lf == std::string_view::npos ? text : text.substr(lf + 1);
    if (is_password_prompt(text) != is_password_prompt(last))
        fuzz::fail("the rule looked before the last line");
    std::string open(last);
    std::erase(open, '\r');
    if (open.size() <= PromptTracker::MAX_TAIL &&
        whole.asks_for_password() != is_password_prompt(open))
        fuzz::fail("the tracker and the prompt rule disagree on a line that fits its tail");

    chunked.feed("\r\n");
    if (chunked.asks_for_password()) fuzz::fail("a line end left a prompt open");
    whole.clear();
    if (whole.asks_for_password()) fuzz::fail("a clear left a prompt open");
    return 0;
}
