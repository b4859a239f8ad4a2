// Any server output or typed line goes through the core's text rules without
// a crash, and what they return keeps its shape: a cd leads somewhere named,
// a nano file is absolute, a LIST entry has a name and a size without blanks,
// a completed name reads back as itself, an escaped name holds no control
// character, a line end always ends a password prompt, a server name the
// gate lets through stays one component of a local path and a refused one
// is shown without control characters, bounded.
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/ftp_list_line.h"
#include "core/password_prompt.h"
#include "core/remote_name.h"
#include "core/ssh_command_line.h"
#include "core/ssh_stats.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    // Two outputs from one input: split at the first NUL (or all of it twice).
    const size_t nul = in.find('\0');
    const std::string a = in.substr(0, nul);
    const std::string b = nul == std::string::npos ? in : in.substr(nul + 1);

    if (const auto t = ssh_terminal::cd_target(in); t && !t->from_home && t->path.empty())
        fuzz::fail("cd target without a folder");
    try {
        if (const auto p = ssh_terminal::nano_target(in, "/srv", "/home/u");
            p && (p->empty() || (*p)[0] != '/'))
            fuzz::fail("nano target is not absolute");
    } catch (const std::runtime_error& e) {
        // A "~user" path the editor cannot open: said, never guessed.
        if (!*e.what()) fuzz::fail("nano refusal without words");
    }

    if (const auto e = ftp_list::parse_list_line(in)) {
        if (e->name.empty() || e->size.empty()) fuzz::fail("LIST entry without name or size");
        for (char c : e->size)
            if (std::isspace(static_cast<unsigned char>(c))) fuzz::fail("blank in a LIST size");
    }

    if (const auto ct = ssh_stats::parse_cpu_temp(a, b)) {
        (void)ssh_stats::cpu_look(ct->cpu);
        (void)ssh_stats::temp_look(ct->temp);
    }
    if (const auto md = ssh_stats::parse_mem_disk(a, b)) {
        (void)ssh_stats::ram_look(md->ram_used, md->ram_total);
        if (const auto look = ssh_stats::storage_look(md->storage_used, md->storage_total);
            look && look->text.rfind("Disk: ", 0) != 0)
            fuzz::fail("storage label without its caption");
    }
    (void)ssh_stats::parse_number(in);

    // Names from a server on their way into the command field.
    if (ssh_terminal::holds_control_characters(remote_name::shown(in)))
        fuzz::fail("an escaped name still holds a control character");
    const std::string written = ssh_terminal::quote_completion(a);
    const auto word = ssh_terminal::completion_word(written, written.size());
    if (!word || word->start != 0 || word->value != a)
        fuzz::fail("a completed name does not read back as itself");
    (void)ssh_terminal::completion_word(in, in.size() / 2);

    // Peer output in two pieces: the tracker agrees with the rule on the
    // open line, and a line end ends every prompt.
    terminal_text::PromptTracker t;
    t.feed(a);
    t.feed(b);
    std::string open = a + b;
    if (const size_t lf = open.rfind('\n'); lf != std::string::npos) open.erase(0, lf + 1);
    std::erase(open, '\r');
    if (open.size() <= terminal_text::PromptTracker::MAX_TAIL &&
        t.asks_for_password() != terminal_text::is_password_prompt(open))
        fuzz::fail("the tracker and the prompt rule disagree");
    t.feed("\n");
    if (t.asks_for_password()) fuzz::fail("a line end left a password prompt open");
    if (remote_name::is_safe(in)) {
        const std::filesystem::path p = std::filesystem::path("/dl") / in;
        if (!remote_name::lies_inside("/dl", p) || p.parent_path() != "/dl")
            fuzz::fail("a name let through leads out of its folder");
    }
    const std::string shown = remote_name::shown(in);
    if (shown.size() > 6 * remote_name::kShownMax + 40) fuzz::fail("shown name not bounded");
    for (unsigned char c : shown)
        if (c < 0x20 || c == 0x7f) fuzz::fail("control character in a shown name");
    if (const std::string ext = remote_name::extension(in); !ext.empty()) {
        if (ext[0] != '.' || ext.size() > 11) fuzz::fail("extension of the wrong shape");
        for (size_t i = 1; i < ext.size(); ++i)
            if (!std::isalnum(static_cast<unsigned char>(ext[i]))) fuzz::fail("odd extension");
    }
    return 0;
}
