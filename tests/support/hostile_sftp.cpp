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

HostileSftp::HostileSftp(std::vector<Row> rows, std::optional<Replies> replies)
    : config_(std::make_unique<HostileSftpConfig>(rows, replies)) {
    SshdFixture::Options options;
    options.sftp_subsystem = config_->subsystem();
    server_ = std::make_unique<SshdFixture>(options);
}

HostileSftp::~HostileSftp() = default;

std::string HostileSftp::requests() const {
    return config_->requests();
}

HostileSftpConfig::HostileSftpConfig(const std::vector<HostileSftp::Row>& rows,
                                     const std::optional<HostileSftp::Replies>& replies) {
    const auto& d = dir_.path();
    // The subsystem runs as the test user: it reads the config and appends to the log.
    ::chmod(d.c_str(), 0755);
    const auto log = d / "requests.log";
    std::ofstream(log).close();
    ::chmod(log.c_str(), 0666);

    nlohmann::json cfg = {{"log", log.string()}, {"inject", nlohmann::json::array()}};
    for (const HostileSftp::Row& r : rows)
        cfg["inject"].push_back({{"in", r.in},
                                 {"name", r.name},
                                 {"type", r.type},
                                 {"backing", r.backing},
                                 {"target", r.target}});
    if (replies)
        cfg["replies"] = {{"op", replies->op}, {"after", replies->after}, {"mode", replies->mode}};
    const auto config = d / "config.json";
    std::ofstream(config) << cfg.dump(2, ' ', true, nlohmann::json::error_handler_t::replace);
    ::chmod(config.c_str(), 0644);

    subsystem_ = "/usr/bin/python3 " + script_path() + " " + config.string();
}

std::string HostileSftpConfig::requests() const {
    std::ifstream in(dir_.path() / "requests.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testsupport
