// The serial client against socat pty pairs: the test holds the device's
// other end, and kills socat to unplug the device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocols/serial/serial_client.h"
#include "support/socat_pty_fixture.h"

using namespace std::chrono_literals;
using serial::SerialClient;
using serial::SerialError;
using testsupport::SocatPtyFixture;

namespace {

// Polls like the session's read loop: exactly the bytes that are waiting.
std::string read_until(SerialClient& c, const std::string& needle) {
    std::string all;
    // Without a deadline a missing byte would hang the test; with it the caller gets what did
    // arrive, and its comparison fails with that text.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (all.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Asking for just the waiting bytes means the read has no reason to wait for more, so the
        // deadline is checked again soon.
        if (size_t n = c.in_waiting()) all += c.read(n);
        std::this_thread::sleep_for(10ms);
    }
    return all;
}

TEST(SerialClient, WritesAndReadsBothWays) {
    SocatPtyFixture pty;
    SerialClient c;
    c.open(pty.device_path(), 9600);
    EXPECT_TRUE(c.is_open());
    c.write("hello\r\n");
    EXPECT_EQ(pty.read_until("\r\n"), "hello\r\n");
    // The two high bytes are an e with an acute accent in UTF-8; they must arrive as raw bytes,
    // neither stripped to seven bits nor converted.
    pty.write("from device \xc3\xa9\n");
    EXPECT_EQ(read_until(c, "\n"), "from device \xc3\xa9\n");
    EXPECT_EQ(c.in_waiting(), 0u);
    c.close();
    EXPECT_FALSE(c.is_open());
    // A closed port throws here rather than answering 0, so a polling loop learns that it is over
    // and does not spin on an idle port.
    EXPECT_THROW(c.in_waiting(), SerialError);
    EXPECT_THROW(c.write("x"), SerialError);
    c.close();
}

TEST(SerialClient, PortThatCannotBeOpenedIsNamedWithTheReason) {
    testsupport::TempDir dir;
    const std::string missing = (dir.path() / "ttyNothing").string();
    struct Case {
        std::string port;
        int baud;
        std::string error;
    };
    const Case cases[] = {
        {missing, 9600, "Could not open " + missing + ": No such file or directory"},
        {missing, 0, "Could not open " + missing + ": invalid speed 0"},
        {"", 9600, "Could not open the serial port: no port name given"},
    };
    for (const Case& k : cases) {
        SerialClient c;
        try {
            c.open(k.port, k.baud);
            ADD_FAILURE() << "opened " << k.port;
        } catch (const SerialError& e) {
            EXPECT_EQ(std::string(e.what()), k.error);
        }
        EXPECT_FALSE(c.is_open());
    }
}

TEST(SerialClient, UnpluggedDeviceClosesThePortAfterWhatArrivedIsRead) {
    SocatPtyFixture pty;
    SerialClient c;
    c.open(pty.device_path(), 115200);
    pty.write("last words\n");
    // Read before the kill, so the check does not depend on whether a pty still hands out bytes
    // after its other end is gone.
    EXPECT_EQ(read_until(c, "\n"), "last words\n");
    pty.kill();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Nothing is read or written in this loop, so the client has to notice the lost device without
    // help from a call that fails.
    while (c.is_open() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(c.is_open());
    EXPECT_THROW(c.in_waiting(), SerialError);
    EXPECT_THROW(c.write("x\r\n"), SerialError);
}

TEST(SerialClient, OneReadsWhileAnotherWritesAndAThirdCloses) {
    SocatPtyFixture pty;
    SerialClient c;
    c.open(pty.device_path(), 9600);
    std::atomic<bool> reader_failed{false};
    std::atomic<int> written{0};
    std::thread reader([&] {
        try {
            for (;;) {
                // The loop has no other exit: the thread ends when in_waiting or read throws after
                // the close.
                if (size_t n = c.in_waiting()) c.read(n);
                std::this_thread::sleep_for(5ms);
            }
        } catch (const SerialError&) {
            reader_failed = true;
        }
    });
    std::thread writer([&] {
        // The writer may finish its 1000 lines before the close or be cut off by it. Both are
        // fine, so its error is swallowed and just the count is checked.
        try {
            for (int i = 0; i < 1000; ++i) {
                c.write("line\r\n");
                ++written;
            }
        } catch (const SerialError&) {
        }
    });
    std::thread device([&] {
        for (int i = 0; i < 20; ++i) {
            pty.write("chatter\n");
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(200ms);
    // Closes while the other threads may be inside a call on the same client; the joins below then
    // return only if those calls end.
    c.close();
    reader.join();
    writer.join();
    device.join();
    EXPECT_TRUE(reader_failed) << "closing the port ends the reader's next call";
    EXPECT_GT(written.load(), 0);
}

}  // namespace
