/*
 * Prepares the folder through which a test steers the Python SFTP proxy: config.json tells the
 * proxy what to do, requests.log brings back what it saw. HostileSftp writes that folder first and
 * then starts an sshd whose subsystem command names the config. tree_snapshot is independent of
 * both and turns a directory tree into a map that two calls can compare.
 */
#include "support/hostile_sftp.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

std::string script_path() {
    const char* src = std::getenv("TOVARIN_SOURCE_DIR");
    if (!src || !*src) throw std::runtime_error("hostile SFTP server: TOVARIN_SOURCE_DIR not set");
    return std::string(src) + "/tests/support/hostile_sftp.py";
}

}  // namespace

HostileSftpScript::HostileSftpScript(std::vector<Row> rows, std::optional<Replies> replies) {
    const auto& d = dir_.path();
    // The subsystem runs as the test user: it reads the config and appends to the log.
    ::chmod(d.c_str(), 0755);
    const auto log = d / "requests.log";
    // Created empty here so that the chmod below has a file to work on.
    std::ofstream(log).close();
    ::chmod(log.c_str(), 0666);
    set(std::move(rows), std::move(replies));
}

// Replaces the whole configuration: rows of an earlier call are gone, and without replies the key
// is left out. The log is not cleared, so requests() still returns the older lines.
void HostileSftpScript::set(std::vector<Row> rows, std::optional<Replies> replies) {
    const auto& d = dir_.path();
    nlohmann::json cfg = {{"log", (d / "requests.log").string()},
                          {"inject", nlohmann::json::array()}};
    for (const Row& r : rows)
        cfg["inject"].push_back({{"in", r.in},
                                 {"name", r.name},
                                 {"type", r.type},
                                 {"backing", r.backing},
                                 {"target", r.target}});
    if (replies)
        cfg["replies"] = {{"op", replies->op}, {"after", replies->after}, {"mode", replies->mode}};
    // Written beside and renamed, so a subsystem starting meanwhile reads a whole file.
    const auto config = d / "config.json";
    const auto part = d / "config.json.part";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // rename. The dump is pure ASCII, and the replace handler keeps bytes that are not UTF-8 from
    // throwing.
    std::ofstream(part) << cfg.dump(2, ' ', true, nlohmann::json::error_handler_t::replace);
    ::chmod(part.c_str(), 0644);
    std::filesystem::rename(part, config);
}

std::string HostileSftpScript::subsystem() const {
    return "/usr/bin/python3 " + script_path() + " " + (dir_.path() / "config.json").string();
}

std::string HostileSftpScript::requests() const {
    std::ifstream in(dir_.path() / "requests.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

HostileSftp::HostileSftp(std::vector<Row> rows, std::optional<Replies> replies)
    : script_(std::move(rows), std::move(replies)) {
    // script_ is declared before server_, so the config exists when sshd starts, and the folder
    // outlives the server on destruction.
    SshdFixture::Options options;
    options.sftp_subsystem = script_.subsystem();
    server_ = std::make_unique<SshdFixture>(options);
}

std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root,
                                                 const std::filesystem::path& skip) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& p = it->path();
        // Paths are compared as written, so skip must be spelled with the same prefix as root.
        // Without disable_recursion_pending the walk would still go into the skipped folder.
        if (!skip.empty() && p == skip) {
            it.disable_recursion_pending();
            continue;
        }
        std::string what;
        // Links are tested first because is_directory() follows them and would report a link to a
        // folder as "dir".
        if (it->is_symlink()) {
            what = "link " + fs::read_symlink(p).string();
        } else if (it->is_directory()) {
            what = "dir";
        } else {
            std::ifstream in(p, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            what = "file " + ss.str();
        }
        // Keys are relative to root: a file a/b holding "hi" is stored as "a/b" -> "file hi".
        out[p.lexically_relative(root).string()] = what;
    }
    return out;
}

}  // namespace testsupport
