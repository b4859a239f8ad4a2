/*
 * Checks how get_ip_type() sorts an address or a name into "local", "public" or "unknown". Literal
 * addresses are tried at the edges of the reserved blocks, then names are tried through an
 * injected resolver and through the system's own. The injected resolver is shared state, so the
 * test that sets it has to remove it again.
 */
#include <gtest/gtest.h>

#include "common/ip_type.h"

namespace {

struct Case {
    const char* address;
    const char* expected;
};

class IpTypeBlocks : public ::testing::TestWithParam<Case> {};

TEST_P(IpTypeBlocks, ClassifiesBlockEdges) {
    EXPECT_EQ(get_ip_type(GetParam().address), GetParam().expected) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    SpecialPurposeRegistry, IpTypeBlocks,
    ::testing::Values(
        Case{"0.0.0.0", "local"}, Case{"0.255.255.255", "local"}, Case{"1.0.0.0", "public"},
        Case{"9.255.255.255", "public"}, Case{"10.0.0.0", "local"},
        Case{"10.255.255.255", "local"}, Case{"11.0.0.0", "public"},
        Case{"100.63.255.255", "public"}, Case{"100.64.0.0", "local"},
        Case{"100.127.255.255", "local"}, Case{"100.128.0.0", "public"},
        Case{"126.255.255.255", "public"}, Case{"127.0.0.1", "local"},
        Case{"127.255.255.255", "local"}, Case{"128.0.0.0", "public"},
        Case{"169.253.255.255", "public"}, Case{"169.254.0.0", "local"},
        Case{"169.254.255.255", "local"}, Case{"169.255.0.0", "public"},
        Case{"172.15.255.255", "public"}, Case{"172.16.0.0", "local"},
        Case{"172.31.255.255", "local"}, Case{"172.32.0.0", "public"},
        Case{"191.255.255.255", "public"}, Case{"192.0.0.0", "local"},
        Case{"192.0.0.8", "local"}, Case{"192.0.0.9", "public"}, Case{"192.0.0.10", "public"},
        Case{"192.0.0.11", "local"}, Case{"192.0.0.255", "local"}, Case{"192.0.1.0", "public"},
        Case{"192.0.2.0", "local"}, Case{"192.0.2.255", "local"}, Case{"192.0.3.0", "public"},
        Case{"192.167.255.255", "public"}, Case{"192.168.0.0", "local"},
        Case{"192.168.255.255", "local"}, Case{"192.169.0.0", "public"},
        Case{"198.17.255.255", "public"}, Case{"198.18.0.0", "local"},
        Case{"198.19.255.255", "local"}, Case{"198.20.0.0", "public"},
        Case{"198.51.99.255", "public"}, Case{"198.51.100.0", "local"},
        Case{"198.51.100.255", "local"}, Case{"198.51.101.0", "public"},
        Case{"203.0.112.255", "public"}, Case{"203.0.113.0", "local"},
        Case{"203.0.113.255", "local"}, Case{"203.0.114.0", "public"},
        Case{"8.8.8.8", "public"}, Case{"239.255.255.255", "public"},
        Case{"240.0.0.0", "local"}, Case{"255.255.255.254", "local"},
        Case{"255.255.255.255", "local"}, Case{"", "unknown"}));

TEST(IpType, UsesInjectedResolverForNames) {
    set_ipv4_resolver([](const std::string& host) -> std::optional<uint32_t> {
        // The resolver returns host byte order, the first octet on top: 10 shifted by 24 bits,
        // plus 1, is 10.0.0.1.
        if (host == "db.internal") return (10u << 24) | 1;
        if (host == "www.example") return (93u << 24) | (184u << 16) | (216u << 8) | 34;
        return std::nullopt;
    });
    EXPECT_EQ(get_ip_type("db.internal"), "local");
    EXPECT_EQ(get_ip_type("www.example"), "public");
    EXPECT_EQ(get_ip_type("no-such-host.invalid"), "unknown");
    // Left in place, this resolver would find no address for localhost and the next test would get
    // "unknown".
    set_ipv4_resolver({});
}

TEST(IpType, LocalhostResolvesWithoutDnsTraffic) {
    // localhost comes from /etc/hosts, never from a DNS server.
    EXPECT_EQ(get_ip_type("localhost"), "local");
}

}  // namespace
