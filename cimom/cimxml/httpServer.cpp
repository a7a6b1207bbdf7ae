// httpServer.cpp: an epoll loop and a pool of workers. The loop accepts
// connections, enforces the connection limits and the deadlines, and hands
// a connection to a worker when its socket is ready; the worker does what
// can be done without waiting (a TLS handshake step, reading what came, a
// request run and answered, a write) and gives the connection back. Each
// connection is armed one-shot, so it is in the loop or on exactly one
// worker, never both; `busy` under the server's mutex says which.
#include "httpServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "uniqueFd.h"

namespace cimxml::http {
namespace {

struct SslDeleter {
    void operator()(SSL *ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

struct AddrInfoDeleter {
    void operator()(addrinfo *a) const noexcept { freeaddrinfo(a); }
};

constexpr uint64_t kWakeId = 0;
constexpr uint64_t kFirstConnectionId = uint64_t(1) << 32; // below: listeners by index
constexpr auto kSweepEvery = std::chrono::milliseconds(50);
// What one turn of a worker reads from a connection before others get theirs.
constexpr size_t kReadPerTurn = 64 * 1024;
constexpr int kListenBacklog = 1024;
// The answer to a connection over a limit that has no idle one to give way.
constexpr std::string_view kBusyText =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

enum class Io { Done, WantRead, WantWrite, Closed };

// What a worker's turn leaves the connection waiting for.
enum class Next { Read, Write, Again, Park, Close };

std::string addressText(const sockaddr_storage &a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a)->sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr, text, sizeof text);
    return text;
}

struct Connection {
    Connection(uint64_t id, UniqueFd fd, SslPtr ssl, std::string address, const ReadLimits &limits)
        : id(id), fd(std::move(fd)), ssl(std::move(ssl)), reader(limits) {
        peer.address = std::move(address);
    }

    const uint64_t id;
    UniqueFd fd;
    SslPtr ssl;
    bool handshaken = false;
    Peer peer;
    RequestReader reader;
    std::string in, out;
    size_t outSent = 0;
    bool closeAfterOut = false;
    size_t served = 0;
    Clock::time_point opened = Clock::now();
    Clock::time_point requestStart{}, lastByte{}, lastAnswer = opened;
    bool parked = false;
    Clock::time_point notBefore{};

    // The loop's view, read and written under the server's mutex.
    bool busy = false;
    bool idle = true; // between requests: nothing read, nothing to write
    Clock::time_point deadline{};

    Io tlsResult(int rc) {
        switch (SSL_get_error(ssl.get(), rc)) {
        case SSL_ERROR_WANT_READ: return Io::WantRead;
        case SSL_ERROR_WANT_WRITE: return Io::WantWrite;
        default: return Io::Closed;
        }
    }

    Io handshake() {
        ERR_clear_error(); // SSL_get_error reads the thread's queue: only this call's errors
        int rc = SSL_accept(ssl.get());
        return rc == 1 ? Io::Done : tlsResult(rc);
    }

    // Reads what has come, up to one turn's share; Done when that share is
    // used up with more perhaps waiting.
    Io readIn(size_t *got) {
        char buf[16 * 1024];
        *got = 0;
        while (*got < kReadPerTurn) {
            ssize_t n;
            if (ssl) {
                ERR_clear_error();
                n = SSL_read(ssl.get(), buf, int(sizeof buf));
                if (n <= 0) return tlsResult(int(n));
            } else {
                n = ::recv(fd.get(), buf, sizeof buf, 0);
                if (n == 0) return Io::Closed;
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WantRead : Io::Closed;
            }
            in.append(buf, size_t(n));
            *got += size_t(n);
        }
        return Io::Done;
    }

    Io writeOut() {
        while (outSent < out.size()) {
            size_t left = std::min(out.size() - outSent, size_t(INT_MAX));
            ssize_t n;
            if (ssl) {
                ERR_clear_error();
                n = SSL_write(ssl.get(), out.data() + outSent, int(left));
                if (n <= 0) return tlsResult(int(n));
            } else {
                n = ::send(fd.get(), out.data() + outSent, left, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WantWrite : Io::Closed;
            }
            outSent += size_t(n);
        }
        out.clear();
        outSent = 0;
        return Io::Done;
    }

    bool pending() const { return !in.empty() || (ssl && SSL_has_pending(ssl.get())); }

    // A TLS client is told the session ends; without waiting for its reply.
    ~Connection() {
        if (ssl && handshaken) SSL_shutdown(ssl.get());
    }
};

Next waitFor(Io io) {
    switch (io) {
    case Io::WantRead: return Next::Read;
    case Io::WantWrite: return Next::Write;
    case Io::Closed: return Next::Close;
    case Io::Done: break;
    }
    return Next::Again;
}

} // namespace

struct Server::Impl {
    Impl(const ServerLimits &limits, Handler &handler) : limits(limits), handler(handler) {}

    const ServerLimits limits;
    Handler &handler;
    UniqueFd epoll{epoll_create1(EPOLL_CLOEXEC)};
    UniqueFd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    struct Listener {
        UniqueFd fd;
        SSL_CTX *tls;
    };
    std::vector<Listener> listeners;
    std::thread loop;
    std::vector<std::thread> workers;

    std::mutex mutex;
    std::condition_variable work, drained;
    std::deque<Connection *> queue;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    std::unordered_map<std::string, size_t> perAddress;
    uint64_t nextId = kFirstConnectionId;
    std::atomic<bool> stopping{false};
    bool quit = false;
    // Out of descriptors: the listeners rest until then rather than spin.
    Clock::time_point acceptPausedUntil{};

    void runLoop();
    void acceptAll(const Listener &listener);
    void pauseAccepting(bool paused);
    bool makeRoom(const std::string &address);
    void admit(UniqueFd fd, const std::string &address, SSL_CTX *tls);
    void dispatch(uint64_t id);
    void sweep();
    void shutDownIdle();
    void erase(Connection &c);
    void arm(Connection &c, uint32_t events);

    void runWorker();
    Next turn(Connection &c);
    Next readAndServe(Connection &c);
    Next serve(Connection &c);
    Next answerAndClose(Connection &c, const Answer &answer);
    void finish(Connection &c, Next next);
    Clock::time_point deadlineOf(const Connection &c, Next next) const;
};

// The listening socket refuses an address in use: SO_REUSEADDR only lets a
// restart bind while old connections linger, and without SO_REUSEPORT a
// second server cannot share the port and split the requests.
bool Server::listen(const std::string &address, int port, SSL_CTX *tls, std::string *error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        *error = gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
    UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int yes = 1;
    if (fd.get() < 0 || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = impl_->listeners.size() + 1;
    if (epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    impl_->listeners.push_back({std::move(fd), tls});
    return true;
}

Server::Server(const ServerLimits &limits, Handler &handler) : impl_(std::make_unique<Impl>(limits, handler)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, impl_->wake.get(), &ev);
}

Server::~Server() {
    if (impl_->loop.joinable()) stop(std::chrono::milliseconds::max());
}

void Server::start() {
    impl_->loop = std::thread([this] { impl_->runLoop(); });
    for (int i = 0; i < impl_->limits.workers; ++i) impl_->workers.emplace_back([this] { impl_->runWorker(); });
}

bool Server::stop(std::chrono::milliseconds limit) {
    Impl &s = *impl_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stopping = true;
    uint64_t one = 1;
    (void)!::write(s.wake.get(), &one, sizeof one);
    auto until = limit == std::chrono::milliseconds::max() ? Clock::time_point::max() : Clock::now() + limit;
    bool done = s.drained.wait_until(lock, until, [&s] { return s.connections.empty(); });
    s.quit = true;
    lock.unlock();
    s.work.notify_all();
    (void)!::write(s.wake.get(), &one, sizeof one);
    s.loop.join();
    for (auto &w : s.workers) done ? w.join() : w.detach();
    s.workers.clear();
    return done;
}

void Server::Impl::runLoop() {
    epoll_event events[256];
    auto lastSweep = Clock::now();
    for (;;) {
        int n = epoll_wait(epoll.get(), events, int(std::size(events)), int(kSweepEvery.count()));
        for (int i = 0; i < n; ++i) {
            uint64_t id = events[i].data.u64;
            if (id == kWakeId) {
                uint64_t count;
                (void)!::read(wake.get(), &count, sizeof count);
                std::lock_guard<std::mutex> lock(mutex);
                if (quit) return;
                if (stopping) shutDownIdle();
            } else if (id < kFirstConnectionId) {
                if (id - 1 < listeners.size()) acceptAll(listeners[id - 1]); // none once stopping
            } else {
                dispatch(id);
            }
        }
        if (Clock::now() - lastSweep >= kSweepEvery) {
            lastSweep = Clock::now();
            sweep();
        }
    }
}

void Server::Impl::acceptAll(const Listener &listener) {
    for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        UniqueFd fd(::accept4(listener.fd.get(), reinterpret_cast<sockaddr *>(&from), &len,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                std::lock_guard<std::mutex> lock(mutex);
                acceptPausedUntil = Clock::now() + std::chrono::milliseconds(100);
                pauseAccepting(true);
            }
            return; // EAGAIN, or a connection that died before its accept
        }
        // Answers leave in one write; without this the client's delayed
        // acknowledgement of a previous segment would hold a later one back.
        int yes = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        admit(std::move(fd), addressText(from), listener.tls);
    }
}

// Over a limit, the oldest connection between requests in that scope gives
// way: an idle connection costs its client nothing to open again, and this
// way nobody can hold the server full of silent sockets. False when every
// connection in scope is in the middle of something.
bool Server::Impl::makeRoom(const std::string &address) {
    auto here = perAddress.find(address);
    bool fullHere = here != perAddress.end() && here->second >= limits.maxPerAddress;
    if (!fullHere && connections.size() < limits.maxConnections) return true;
    Connection *oldest = nullptr;
    for (auto &[id, c] : connections) {
        if (c->busy || !c->idle || (fullHere && c->peer.address != address)) continue;
        if (!oldest || c->lastAnswer < oldest->lastAnswer) oldest = c.get();
    }
    if (!oldest) return false;
    erase(*oldest);
    return true;
}

void Server::Impl::admit(UniqueFd fd, const std::string &address, SSL_CTX *tls) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return;
    if (!makeRoom(address)) {
        // Plain HTTP gets a word of why; TLS has no session to say it in.
        if (!tls) (void)!::send(fd.get(), kBusyText.data(), kBusyText.size(), MSG_NOSIGNAL);
        return;
    }
    SslPtr ssl(tls ? SSL_new(tls) : nullptr);
    if (tls && (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1)) return;
    auto c = std::make_unique<Connection>(nextId++, std::move(fd), std::move(ssl), address, limits.read);
    c->deadline = c->opened + (tls ? limits.readTimeout : limits.keepAlive);
    Connection &ref = *c;
    connections.emplace(ref.id, std::move(c));
    ++perAddress[address];
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = ref.id;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, ref.fd.get(), &ev) != 0) erase(ref);
}

void Server::Impl::dispatch(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = connections.find(id);
    if (it == connections.end() || it->second->busy) return;
    it->second->busy = true;
    queue.push_back(it->second.get());
    work.notify_one();
}

void Server::Impl::sweep() {
    std::lock_guard<std::mutex> lock(mutex);
    auto now = Clock::now();
    if (acceptPausedUntil != Clock::time_point{} && now >= acceptPausedUntil) {
        acceptPausedUntil = {};
        pauseAccepting(false);
    }
    std::vector<Connection *> over;
    for (auto &[id, c] : connections) {
        if (c->busy || now < c->deadline) continue;
        if (c->parked) {
            c->busy = true;
            queue.push_back(c.get());
            work.notify_one();
        } else {
            over.push_back(c.get());
        }
    }
    // A request that overran its deadline ends its connection: answering it
    // and reading on would let the same client start the next slow one.
    for (Connection *c : over) erase(*c);
}

// Stopping: nothing new is read. What waits for an answer to be taken
// gets a moment to finish it; everything else closes now.
void Server::Impl::shutDownIdle() {
    for (auto &l : listeners) epoll_ctl(epoll.get(), EPOLL_CTL_DEL, l.fd.get(), nullptr);
    listeners.clear();
    std::vector<Connection *> idleOnes;
    auto soon = Clock::now() + std::chrono::seconds(1);
    for (auto &[id, c] : connections) {
        if (c->busy) continue;
        if (c->out.empty())
            idleOnes.push_back(c.get());
        else
            c->deadline = std::min(c->deadline, soon);
    }
    for (Connection *c : idleOnes) erase(*c);
}

void Server::Impl::pauseAccepting(bool paused) {
    for (size_t i = 0; i < listeners.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i + 1;
        epoll_ctl(epoll.get(), paused ? EPOLL_CTL_DEL : EPOLL_CTL_ADD, listeners[i].fd.get(), &ev);
    }
}

void Server::Impl::erase(Connection &c) {
    if (--perAddress[c.peer.address] == 0) perAddress.erase(c.peer.address);
    connections.erase(c.id); // closes the socket, which leaves the epoll set
    drained.notify_all();
}

void Server::Impl::arm(Connection &c, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = c.id;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_MOD, c.fd.get(), &ev) != 0) erase(c);
}

void Server::Impl::runWorker() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        work.wait(lock, [this] { return quit || !queue.empty(); });
        if (quit) return;
        Connection *c = queue.front();
        queue.pop_front();
        lock.unlock();
        Next next = turn(*c);
        lock.lock();
        finish(*c, next);
    }
}

Next Server::Impl::turn(Connection &c) {
    if (!c.out.empty()) {
        Io io = c.writeOut();
        if (io != Io::Done) return waitFor(io);
        if (c.closeAfterOut) return Next::Close;
    }
    if (c.ssl && !c.handshaken) {
        Io io = c.handshake();
        if (io != Io::Done) return waitFor(io);
        c.handshaken = true;
    }
    if (c.parked) {
        if (Clock::now() < c.notBefore) return Next::Park;
        c.parked = false;
        return serve(c);
    }
    return readAndServe(c);
}

Next Server::Impl::readAndServe(Connection &c) {
    size_t got = 0;
    Io io = c.readIn(&got);
    auto now = Clock::now();
    if (got > 0) {
        if (!c.reader.started()) c.requestStart = now;
        c.lastByte = now;
    }
    for (;;) {
        switch (c.reader.feed(c.in)) {
        case RequestReader::State::Continue: {
            Answer refusal;
            BodyWelcome welcome = handler.beforeBody(c.reader.request(), c.peer, &refusal);
            if (welcome == BodyWelcome::Refuse) return answerAndClose(c, refusal);
            if (welcome == BodyWelcome::Invite) c.out += kContinueText;
            continue;
        }
        case RequestReader::State::Refused:
            return answerAndClose(c, handler.refuse(c.reader.refusal()));
        case RequestReader::State::Complete:
            return serve(c);
        case RequestReader::State::NeedMore:
            break;
        }
        break;
    }
    if (!c.out.empty()) { // a "100 Continue"
        Io written = c.writeOut();
        if (written != Io::Done) return waitFor(written);
    }
    return io == Io::Done ? Next::Again : waitFor(io);
}

// Sends an answer to a request not run, and ends the connection after it.
Next Server::Impl::answerAndClose(Connection &c, const Answer &answer) {
    c.out += answerText(answer, {{"Connection", "close"}});
    c.closeAfterOut = true;
    Io io = c.writeOut();
    return io == Io::Done ? Next::Close : waitFor(io);
}

// Runs the request, then writes the answer with connection headers that
// say what this server will do: close now, or wait `timeout` seconds for
// at most `max` more requests.
Next Server::Impl::serve(Connection &c) {
    const Request &request = c.reader.request();
    Outcome outcome = handler.serve(request, c.peer);
    if (outcome.notBefore != Clock::time_point{}) {
        c.parked = true;
        c.notBefore = outcome.notBefore;
        return Next::Park;
    }
    ++c.served;
    bool close = outcome.close || stopping || !request.keepAlive() || c.served >= limits.requestsPerConnection;
    std::vector<Header> connection;
    if (close) {
        connection.push_back({"Connection", "close"});
    } else {
        if (request.minorVersion == 0) connection.push_back({"Connection", "keep-alive"});
        connection.push_back({"Keep-Alive", "timeout=" + std::to_string(limits.keepAlive.count()) +
                                                ", max=" + std::to_string(limits.requestsPerConnection - c.served)});
    }
    c.out += answerText(outcome.answer, connection);
    c.closeAfterOut = close;
    c.reader.reset();
    // Bytes already here belong to the next request: its time starts now.
    c.requestStart = c.lastByte = Clock::now();
    Io io = c.writeOut();
    c.lastAnswer = Clock::now();
    if (io != Io::Done) return waitFor(io);
    if (close) return Next::Close;
    // A request already waiting behind this one goes to the back of the
    // queue: one client's pipeline does not hold a worker.
    return c.pending() ? Next::Again : Next::Read;
}

Clock::time_point Server::Impl::deadlineOf(const Connection &c, Next next) const {
    if (next == Next::Park) return c.notBefore;
    if (next == Next::Write) return Clock::now() + limits.readTimeout;
    if (c.ssl && !c.handshaken) return c.opened + limits.readTimeout;
    if (c.reader.started()) return std::min(c.requestStart + limits.requestTime, c.lastByte + limits.readTimeout);
    return c.lastAnswer + limits.keepAlive;
}

// Back to the loop, under the mutex.
void Server::Impl::finish(Connection &c, Next next) {
    if (stopping && next != Next::Write && next != Next::Close) next = Next::Close;
    if (next == Next::Close) return erase(c);
    if (next == Next::Again) {
        queue.push_back(&c);
        work.notify_one();
        return;
    }
    c.busy = false;
    c.idle = next == Next::Read && !c.reader.started() && c.out.empty();
    c.deadline = deadlineOf(c, next);
    if (next == Next::Read) arm(c, EPOLLIN);
    if (next == Next::Write) arm(c, EPOLLOUT);
}

} // namespace cimxml::http
