// httpServer.cpp: an epoll loop and a pool of workers. The loop accepts
// connections, enforces the connection limits and the deadlines, and hands
// a connection to a worker when its socket is ready; the worker does what
// can be done without waiting (a TLS handshake step, reading what came, a
// request run and answered, a write) and gives the connection back. Each
// connection is armed one-shot, so it is in the loop or on exactly one
// worker, never both; `busy` under the server's mutex says which.
#include "httpServer.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "addressKey.h"
#include "httpConnection.h"
#include "listenSocket.h"

namespace cimxml::http {
namespace {

constexpr uint64_t kWakeId = 0;
constexpr uint64_t kFirstConnectionId = uint64_t(1) << 32; // below: listeners by index
constexpr auto kSweepEvery = std::chrono::milliseconds(50);
// What one turn of a worker reads from a connection before others get theirs.
constexpr size_t kReadPerTurn = 4 * kReadChunk;
// What a lingering close drops beyond a body's worth before it gives up.
constexpr size_t kLingerExtra = size_t(8) << 20;
// Memory goes back to the system once the connections have fallen to a
// quarter of a peak at least this high.
constexpr size_t kTrimPeak = 64;
// The answer to a connection over a limit that has no other to give way.
constexpr std::string_view kBusyText =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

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
    size_t peakSinceTrim = 0;
    size_t preLogin = 0; // what connections without a login hold, as they are charged
    bool gaveWayToBudget = false; // since the last sweep

    void runLoop();
    void acceptAll(const Listener &listener);
    void pauseAccepting(bool paused);
    bool makeRoom(const std::string &key);
    size_t dropClosed(std::vector<Connection *> *scope);
    void admit(UniqueFd fd, const std::string &address, SSL_CTX *tls);
    void dispatch(uint64_t id);
    bool sweep();
    void shutDownIdle();
    void erase(Connection &c);
    void uncount(Connection &c);
    void charge(Connection &c);
    void keepWithinBudget();
    void arm(Connection &c, uint32_t events);

    void runWorker();
    Next turn(Connection &c);
    Next linger(Connection &c);
    Next readAndServe(Connection &c);
    bool welcomeBody(Connection &c, Next *next);
    Next serve(Connection &c);
    Next answerAndClose(Connection &c, const Answer &answer);
    Next written(Connection &c);
    void finish(Connection &c, Next next);
};

bool Server::listen(const std::string &address, int port, SSL_CTX *tls, std::string *error) {
    UniqueFd fd = listenSocket(address, port, error);
    if (fd.get() < 0) return false;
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
    // Without the wake-up descriptor a stop would never be seen.
    if (epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, impl_->wake.get(), &ev) != 0)
        throw std::runtime_error(std::string("cannot wait for events: ") + std::strerror(errno));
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
            // glibc keeps what a flood's connections freed in its arenas;
            // handed back here, outside the lock, the server returns to
            // about its idle size.
            if (sweep()) malloc_trim(0);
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

// Takes out of `scope` the connections whose client has already closed
// (its end may not yet have been read), so that they no longer count: one
// in the loop is erased; one on a worker, which may be reading that very
// close, is uncounted and left to its worker to end. Returns how many of
// the latter there are; those left in scope with bytes waiting in their
// socket are no longer idle.
size_t Server::Impl::dropClosed(std::vector<Connection *> *scope) {
    std::vector<pollfd> polled;
    for (Connection *c : *scope) polled.push_back({c->fd.get(), POLLIN | POLLRDHUP, 0});
    if (::poll(polled.data(), polled.size(), 0) < 0) return 0;
    std::vector<Connection *> open;
    size_t closedOnWorkers = 0;
    for (size_t i = 0; i < scope->size(); ++i) {
        Connection *c = (*scope)[i];
        short ev = polled[i].revents;
        bool closed = c->clientClosed(ev);
        if (closed && c->busy) {
            uncount(*c);
            ++closedOnWorkers;
        } else if (closed) {
            erase(*c);
        } else {
            c->idle = c->idle && !(ev & POLLIN);
            open.push_back(c);
        }
    }
    *scope = std::move(open);
    return closedOnWorkers;
}

// Over a limit, a connection in that scope gives way (see Connection::yieldRank),
// the oldest of the first rank there is: nobody can hold the server full
// of silent, trickling or half-closed sockets. False when none may.
bool Server::Impl::makeRoom(const std::string &key) {
    size_t closedOnWorkers = 0;
    auto full = [&] {
        auto here = perAddress.find(key);
        bool fullHere = here != perAddress.end() && here->second >= limits.maxPerAddress;
        return std::pair{fullHere, fullHere || connections.size() - closedOnWorkers >= limits.maxConnections};
    };
    auto [fullHere, fullAny] = full();
    if (!fullAny) return true;
    std::vector<Connection *> scope;
    for (auto &[id, c] : connections)
        if (!fullHere || c->key == key) scope.push_back(c.get());
    closedOnWorkers = dropClosed(&scope);
    if (!full().second) return true;
    Connection *chosen = firstToGiveWay(scope, fullHere);
    if (chosen) erase(*chosen);
    return chosen != nullptr;
}

void Server::Impl::admit(UniqueFd fd, const std::string &address, SSL_CTX *tls) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return;
    std::string key = addressKey(address);
    if (!makeRoom(key)) {
        // Plain HTTP gets a word of why; TLS has no session to say it in.
        if (!tls) (void)!::send(fd.get(), kBusyText.data(), kBusyText.size(), MSG_NOSIGNAL);
        return;
    }
    SslPtr ssl(tls ? SSL_new(tls) : nullptr);
    if (tls && (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1)) return;
    auto c = std::make_unique<Connection>(nextId++, std::move(fd), std::move(ssl), address, key, limits.read);
    c->requestStart = c->opened;
    c->deadline = tls ? c->opened + std::min(limits.readTimeout, limits.rateGrace) : c->opened + limits.keepAlive;
    Connection &ref = *c;
    if (ref.ssl) watchHellos(ref.ssl.get(), &ref.hello);
    connections.emplace(ref.id, std::move(c));
    ++perAddress[key];
    peakSinceTrim = std::max(peakSinceTrim, connections.size());
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = ref.id;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, ref.fd.get(), &ev) != 0) return erase(ref);
    charge(ref);
    keepWithinBudget();
}

void Server::Impl::dispatch(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = connections.find(id);
    if (it == connections.end() || it->second->busy) return;
    it->second->busy = true;
    queue.push_back(it->second.get());
    work.notify_one();
}

// The deadlines and the minimum rate. True when memory should go back to
// the system: the connections fell far below their last peak, or some
// gave way to the budget.
bool Server::Impl::sweep() {
    std::lock_guard<std::mutex> lock(mutex);
    auto now = Clock::now();
    if (acceptPausedUntil != Clock::time_point{} && now >= acceptPausedUntil) {
        acceptPausedUntil = {};
        pauseAccepting(false);
    }
    std::vector<Connection *> over;
    for (auto &[id, c] : connections) {
        if (c->busy) continue;
        if (now < c->deadline && !c->tooSlow(now, limits.minRate, limits.rateGrace)) continue;
        if (c->parked != Parked::No && now >= c->deadline) {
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
    bool trim = peakSinceTrim >= kTrimPeak && connections.size() * 4 <= peakSinceTrim;
    if (trim) peakSinceTrim = connections.size();
    // What those connections freed stays with the allocator of the worker
    // that made it, out of the others' reach, unless handed back.
    trim = std::exchange(gaveWayToBudget, false) || trim;
    return trim;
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

// A connection about to close no longer counts against its address: its
// client, once it has the answer, may open the next one at once.
void Server::Impl::uncount(Connection &c) {
    if (!c.counted) return;
    c.counted = false;
    if (--perAddress[c.key] == 0) perAddress.erase(c.key);
}

// Under the mutex, once the connection's turn is over: a connection whose
// login has passed is trusted with its own limits, and costs the budget nothing.
void Server::Impl::charge(Connection &c) {
    size_t now = c.peer.authenticated ? 0 : c.heldBeforeLogin();
    preLogin = preLogin - c.charged + now;
    c.charged = now;
}

// Over the budget of what connections without a login hold, they give
// way, those holding most first, until a sixteenth of it is free again:
// one look at every connection then serves many turns. A connection on a
// worker is charged once its turn is over, and cannot give way before.
void Server::Impl::keepWithinBudget() {
    if (preLogin <= limits.preLoginBytes) return;
    std::vector<Connection *> holding;
    for (auto &[id, c] : connections)
        if (!c->busy && c->charged > 0) holding.push_back(c.get());
    sortByBytesHeld(&holding);
    size_t target = limits.preLoginBytes - limits.preLoginBytes / 16;
    for (Connection *c : holding) {
        if (preLogin <= target) break;
        erase(*c);
        gaveWayToBudget = true;
    }
}

void Server::Impl::erase(Connection &c) {
    uncount(c);
    preLogin -= c.charged;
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
    if (c.lingering) return linger(c);
    if (!c.out.empty()) {
        Io io = c.writeOut();
        if (io != Io::Done) return waitFor(io);
        if (c.closeAfterOut) return written(c);
    }
    if (c.ssl && !c.handshaken) {
        Io io = c.handshake();
        if (io != Io::Done) return waitFor(io);
        c.handshaken = true;
        c.requestStart = c.lastAnswer = Clock::now();
    }
    if (c.parked == Parked::Request) {
        if (Clock::now() < c.notBefore) return Next::Park;
        c.parked = Parked::No;
        return serve(c);
    }
    return readAndServe(c);
}

// A lingering close ends when the client closes, after limits.linger, or
// once a body's worth and a little more has been dropped.
Next Server::Impl::linger(Connection &c) {
    if (Clock::now() >= c.lastAnswer + limits.linger || c.drained > limits.read.bodyBytes + kLingerExtra)
        return Next::Close;
    size_t got = 0;
    Io io = c.drain(&got);
    return io == Io::Done ? Next::Again : waitFor(io);
}

// Asks the handler about the body of a head just read (or parked): true
// with *next when the turn ends here, false to read on.
bool Server::Impl::welcomeBody(Connection &c, Next *next) {
    if (c.parked == Parked::Head && Clock::now() < c.notBefore) {
        *next = Next::Park;
        return true;
    }
    c.parked = Parked::No;
    Answer refusal;
    Clock::time_point notBefore{};
    switch (handler.beforeBody(c.reader.request(), c.peer, &refusal, &notBefore)) {
    case BodyWelcome::Refuse: *next = answerAndClose(c, refusal); return true;
    case BodyWelcome::Wait:
        c.parked = Parked::Head;
        c.notBefore = notBefore;
        *next = Next::Park;
        return true;
    case BodyWelcome::Invite: break;
    }
    if (c.reader.continueAsked()) c.out += kContinueText;
    return false;
}

// Uses what is already read before reading more, and reads only while the
// request is incomplete: a connection never holds more than one request
// and one read's worth beyond it.
Next Server::Impl::readAndServe(Connection &c) {
    size_t read = 0;
    for (;;) {
        if (c.parked == Parked::Head) {
            Next next;
            if (welcomeBody(c, &next)) return next;
        }
        switch (c.reader.feed(c.in)) {
        case RequestReader::State::HeadDone: {
            c.parked = Parked::Head;
            c.notBefore = {};
            continue;
        }
        case RequestReader::State::Refused:
            return answerAndClose(c, handler.refuse(c.reader.refusal()));
        case RequestReader::State::Complete:
            return serve(c);
        case RequestReader::State::NeedMore:
            break;
        }
        c.releaseUsedInput();
        Io io = read < kReadPerTurn ? Io::Done : Io::WantRead;
        size_t got = 0;
        if (io == Io::Done) io = c.readSome(&got);
        if (got > 0) {
            auto now = Clock::now();
            if (!c.reader.started() && c.requestBytes == 0) c.requestStart = now;
            c.lastByte = now;
            c.requestBytes += got;
            read += got;
            continue;
        }
        if (!c.out.empty()) { // a "100 Continue"
            Io written = c.writeOut();
            if (written != Io::Done) return waitFor(written);
        }
        return read >= kReadPerTurn && io == Io::WantRead ? Next::Again : waitFor(io);
    }
}

// Sends an answer to a request not run, and ends the connection after it.
Next Server::Impl::answerAndClose(Connection &c, const Answer &answer) {
    c.out += answerText(answer, {{"Connection", "close"}});
    c.closeAfterOut = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        uncount(c);
    }
    Io io = c.writeOut();
    return io == Io::Done ? written(c) : waitFor(io);
}

// An answer that closes the connection is out: the close lingers, reading
// and dropping what the client still sends, so that its kernel does not
// reset the connection and take the answer with it.
Next Server::Impl::written(Connection &c) {
    c.shutDownWriting();
    c.lastAnswer = Clock::now();
    return linger(c);
}

// Runs the request, then writes the answer with connection headers that
// say what this server will do: close now, or wait `timeout` seconds for
// at most `max` more requests.
Next Server::Impl::serve(Connection &c) {
    const Request &request = c.reader.request();
    Outcome outcome = handler.serve(request, c.peer);
    if (outcome.notBefore != Clock::time_point{}) {
        c.parked = Parked::Request;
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
    if (c.out.empty())
        c.out = answerText(outcome.answer, connection);
    else
        c.out += answerText(outcome.answer, connection);
    c.closeAfterOut = close;
    if (close) {
        std::lock_guard<std::mutex> lock(mutex);
        uncount(c);
    }
    c.reader.reset();
    // Bytes already here belong to the next request: its time starts now.
    c.requestStart = c.lastByte = Clock::now();
    c.requestBytes = c.in.size();
    Io io = c.writeOut();
    c.lastAnswer = Clock::now();
    if (io != Io::Done) return waitFor(io);
    if (close) return written(c);
    // A request already waiting behind this one goes to the back of the
    // queue: one client's pipeline does not hold a worker.
    return c.pending() ? Next::Again : Next::Read;
}

// Back to the loop, under the mutex.
void Server::Impl::finish(Connection &c, Next next) {
    if (stopping && next != Next::Write && next != Next::Close) next = Next::Close;
    if (next == Next::Close) return erase(c);
    charge(c);
    if (next == Next::Again) {
        queue.push_back(&c);
        work.notify_one();
    } else {
        c.busy = false;
        c.idle = next == Next::Read && !c.reader.started() && c.out.empty() && !c.lingering;
        c.deadline = c.deadlineAfter(next, limits);
        if (next == Next::Read) arm(c, EPOLLIN);
        if (next == Next::Write) arm(c, EPOLLOUT);
    }
    keepWithinBudget();
}

} // namespace cimxml::http
