// http.h: the HTTP/1.1 messages of the front end. A request is read by an
// incremental reader that takes bytes as they come and never waits, so a
// connection can be read a piece at a time by whichever worker holds it; an
// answer is written out as one piece of text, head and body together, so it
// leaves in one write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cimxml::http {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string target;
    int minorVersion = 1; // HTTP/1.minorVersion
    std::vector<Header> headers;
    std::string body;

    // The first header of that name (compared without case), or null.
    const std::string *find(std::string_view name) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }
    std::string header(std::string_view name) const;
    // Whether the client asked to keep the connection after the answer.
    bool keepAlive() const;
};

struct Answer {
    int status = 200;
    std::vector<Header> headers;
    std::string body;

    void set(std::string name, std::string value) { headers.push_back({std::move(name), std::move(value)}); }
};

// Whether two texts are the same without regard to ASCII letter case.
bool sameText(std::string_view a, std::string_view b);
// text without the blanks (spaces and tabs) at either end.
std::string_view trimmed(std::string_view text);

struct ReadLimits {
    std::size_t lineBytes = 8 * 1024;  // one request or header line
    std::size_t headBytes = 32 * 1024; // the request line and headers together
    std::size_t headerCount = 100;     // header lines of one request
    std::size_t bodyBytes = 1 << 20;
};

class RequestReader {
public:
    enum class State {
        NeedMore,   // the request is not complete yet
        HeadDone,   // the head is read and a body follows: none of it is taken yet
        Complete,   // request() holds the whole request
        Refused,    // refusal() holds the HTTP status that answers it
    };

    explicit RequestReader(const ReadLimits &limits) : limits_(limits) {}

    // Takes what it can use from the front of `in` (removing it). HeadDone
    // comes once, when a head with a body is read, before any of the body
    // is taken; the next call takes the body. A body grows as it arrives.
    State feed(std::string &in);
    // Whether the head asked for "100 Continue" before its body.
    bool continueAsked() const { return continueAsked_; }
    // Whether any byte of a request has arrived and not yet been answered.
    bool started() const { return phase_ != Phase::Head || !line_.empty() || headBytes_ > 0; }
    const Request &request() const { return request_; }
    int refusal() const { return refusal_; }
    // The memory the request read so far holds: its texts by capacity and
    // what each allocation costs beside them.
    std::size_t heldBytes() const;
    // Ready for the next request on the same connection.
    void reset();

private:
    enum class Phase { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Done };

    State refuse(int status);
    int tooLongStatus() const;
    bool takeLine(std::string &in, std::string *line, bool *fault);
    State headLine(const std::string &line);
    State headDone();
    State chunkSizeLine(const std::string &line);
    bool hostFits() const;
    State framingOf(bool *chunked, std::size_t *length);

    const ReadLimits &limits_;
    Phase phase_ = Phase::Head;
    Request request_;
    std::string line_;
    std::size_t headBytes_ = 0;
    std::size_t bodyLeft_ = 0;
    bool continueAsked_ = false;
    bool overlong_ = false; // the line being read went over the limit
    int refusal_ = 0;
};

// The status line, the headers and the body as the bytes to send. The
// answer's own headers come first, then Content-Length and the connection
// headers the caller gives (each a whole "Name: value" line's text).
std::string answerText(const Answer &answer, const std::vector<Header> &connectionHeaders);

// "HTTP/1.1 100 Continue" and its empty line.
inline constexpr std::string_view kContinueText = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace cimxml::http
