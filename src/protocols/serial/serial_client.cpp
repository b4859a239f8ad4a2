/*
 * Runs a serial port on a dedicated thread and lets other threads use it through shared state.
 * Opening starts the thread and blocks until it reports success or a reason. From then on its loop
 * alternates between sending queued writes and moving incoming bytes into a buffer. Callers take
 * bytes from that buffer under a lock, while a writer queues a request and sleeps until the loop
 * answers its promise. Closing raises a stop flag and waits for the loop to finish.
 */
#include "protocols/serial/serial_client.h"

#include <QByteArray>
#include <QSerialPort>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace serial {

namespace {
struct WriteRequest {
    std::string data;
    std::promise<std::string> done;  // empty text: written
};
}  // namespace

// State shared by the callers and the I/O thread. The mutex guards received, writes, failure and
// open; stop is atomic because the loop reads it without the lock, and close_mutex lets one closer
// at a time handle io.
struct SerialClient::Impl {
    mutable std::mutex mutex;
    std::string received;
    std::deque<std::shared_ptr<WriteRequest>> writes;
    std::string failure;  // why the port is no longer open
    bool open = false;
    std::atomic<bool> stop{false};
    std::unique_ptr<QThread> io;
    std::mutex close_mutex;
    int timeout_ms = 1000;

    void run(const std::string& name, int baud, std::promise<std::string> opened) {
        QSerialPort port;
        port.setPortName(QString::fromStdString(name));
        port.setBaudRate(baud);
        if (!port.open(QIODevice::ReadWrite)) {
            // The library's reason alone ("No such file or directory") does
            // not say which port it is about.
            std::string why = port.errorString().toStdString();
            if (why.empty()) why = "unknown error";
            opened.set_value("Could not open " + name + ": " + why);
            return;
        }
        // A vanished device raises the error over and over: the first one ends it.
        bool failed = false;
        // Without a receiver object the lambda runs directly in the thread that emits, here the
        // loop's own, so a plain bool is enough. Other errors, such as a time-out, leave the loop
        // running.
        QObject::connect(&port, &QSerialPort::errorOccurred, [&](QSerialPort::SerialPortError e) {
            if (e == QSerialPort::ReadError || e == QSerialPort::ResourceError) failed = true;
        });
        {
            // Set before the promise is fulfilled, so a write right after open() returns is not
            // refused.
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.set_value({});

        while (!stop && !failed) {
            std::deque<std::shared_ptr<WriteRequest>> todo;
            {
                std::lock_guard lock(mutex);
                // Taking the whole queue at once keeps the lock free during slow port writes.
                todo.swap(writes);
            }
            for (auto& w : todo) {
                bool ok = port.write(w->data.data(), static_cast<qint64>(w->data.size())) ==
                          static_cast<qint64>(w->data.size());
                while (ok && port.bytesToWrite() > 0) ok = port.waitForBytesWritten(timeout_ms);
                std::string err;
                if (!ok) {
                    err = port.errorString().toStdString();
                    if (err.empty()) err = "write failed";
                    port.clearError();
                }
                w->done.set_value(err);
            }
            if (failed) break;
            size_t held;
            {
                std::lock_guard lock(mutex);
                held = received.size();
            }
            // With a full buffer the bytes stay in the port; the short sleep avoids spinning while
            // writes and stop are still served.
            if (held >= RECEIVE_BUFFER_CAP) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            // The 50 ms limit is also about how long a queued write or a stop request may go
            // unnoticed on a quiet line.
            port.waitForReadyRead(50);
            if (port.error() == QSerialPort::TimeoutError) port.clearError();
            if (port.bytesAvailable() > 0) {
                // Only this thread appends and readers only shrink the buffer, so the cap holds
                // even though held may be stale: with 1,048,000 bytes held, at most 576 are read.
                QByteArray b = port.read(static_cast<qint64>(RECEIVE_BUFFER_CAP - held));
                std::lock_guard lock(mutex);
                received.append(b.constData(), static_cast<size_t>(b.size()));
            }
        }
        std::string why = failed ? port.errorString().toStdString() : "port closed";
        port.close();
        std::deque<std::shared_ptr<WriteRequest>> left;
        {
            // Clearing open and taking the leftovers under one lock means a racing writer is
            // either refused or answered below; otherwise it would wait forever.
            std::lock_guard lock(mutex);
            open = false;
            failure = why;
            left.swap(writes);
        }
        for (auto& w : left) w->done.set_value(why);
    }
};

SerialClient::SerialClient() : impl_(std::make_shared<Impl>()) {}

SerialClient::~SerialClient() {
    close();
}

void SerialClient::open(const std::string& port_name, int baud, int timeout_ms) {
    close();
    if (port_name.empty()) throw SerialError("Could not open the serial port: no port name given");
    if (baud <= 0)
        throw SerialError("Could not open " + port_name + ": invalid speed " +
                          std::to_string(baud));
    // A fresh Impl starts with stop unset and no old bytes or failure text.
    impl_ = std::make_shared<Impl>();
    impl_->timeout_ms = timeout_ms;
    std::promise<std::string> opened;
    auto result = opened.get_future();
    auto impl = impl_;
    // A QThread, not a std::thread: the port's notifiers need one to live on.
    // The thread keeps only a weak reference: its object lives inside Impl.
    std::weak_ptr<Impl> weak = impl;
    impl_->io.reset(QThread::create([weak, port_name, baud, p = std::move(opened)]() mutable {
        if (auto self = weak.lock()) self->run(port_name, baud, std::move(p));
    }));
    impl_->io->start();
    // Blocks until run() has opened the port or given up.
    std::string err = result.get();
    if (!err.empty()) {
        impl_->io->wait();
        throw SerialError(err);
    }
}

size_t SerialClient::in_waiting() const {
    auto impl = impl_;
    std::lock_guard lock(impl->mutex);
    // Bytes that arrived before a close or failure stay readable; the error appears once they are
    // used up.
    if (impl->received.empty() && !impl->open)
        throw SerialError(impl->failure.empty() ? "port not open" : impl->failure);
    return impl->received.size();
}

std::string SerialClient::read(size_t n) {
    auto impl = impl_;
    std::lock_guard lock(impl->mutex);
    if (impl->received.empty() && !impl->open)
        throw SerialError(impl->failure.empty() ? "port not open" : impl->failure);
    // Asking for 10 with 4 held returns 4; an open port with nothing held gives an empty string.
    n = std::min(n, impl->received.size());
    std::string out = impl->received.substr(0, n);
    impl->received.erase(0, n);
    return out;
}

void SerialClient::write(std::string_view data) {
    auto impl = impl_;
    auto req = std::make_shared<WriteRequest>();
    req->data.assign(data);
    auto done = req->done.get_future();
    {
        std::lock_guard lock(impl->mutex);
        if (!impl->open) throw SerialError(impl->failure.empty() ? "port not open" : impl->failure);
        impl->writes.push_back(req);
    }
    // Waits without the lock, which the I/O thread needs to collect the request.
    std::string err = done.get();
    if (!err.empty()) throw SerialError(err);
}

bool SerialClient::is_open() const {
    auto impl = impl_;
    std::lock_guard lock(impl->mutex);
    return impl->open;
}

void SerialClient::close() {
    auto impl = impl_;
    if (!impl) return;
    // Set before taking close_mutex, so the loop starts to end even if another closer is already
    // waiting.
    impl->stop = true;
    std::lock_guard lock(impl->close_mutex);
    if (impl->io) {
        if (impl->io.get() == QThread::currentThread())
            impl->io.release()->deleteLater();  // cannot wait for itself
        else
            impl->io->wait();
    }
}

}  // namespace serial
