// http.cpp: the request reader and the answer writer. The reader is strict
// where leniency lets two readers of one stream disagree (line ends, a
// length given twice, a length beside chunked coding, folded headers) and
// counts every byte of a request against its limits as it arrives.
#include "http.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

namespace cimxml::http {
namespace {

struct ReasonRow {
    int status;
    const char *reason;
};
constexpr ReasonRow kReasons[] = {
    {100, "Continue"},           {200, "OK"},
    {400, "Bad Request"},        {401, "Unauthorized"},
    {403, "Forbidden"},          {404, "Not Found"},
    {405, "Method Not Allowed"}, {408, "Request Timeout"},
    {411, "Length Required"},    {413, "Payload Too Large"},
    {414, "URI Too Long"},       {415, "Unsupported Media Type"},
    {417, "Expectation Failed"}, {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"}, {501, "Not Implemented"},
    {503, "Service Unavailable"},   {505, "HTTP Version Not Supported"},
};

const char *reasonOf(int status) {
    for (const auto &row : kReasons)
        if (row.status == status) return row.reason;
    return "Unknown";
}

// RFC 9110 token characters: what a method or a header name is made of.
bool isTokenChar(char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

// A field value may hold tabs, but no other control character (no NUL, no
// bare CR that a second reader could take for a line end).
bool isFieldValue(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// A whole decimal or hexadecimal number, or false: no sign, no spaces.
bool parseSize(std::string_view text, int base, std::size_t *out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// The elements of a comma-separated list, blanks trimmed, empty ones
// dropped as RFC 9110 asks of a recipient.
template <typename Fn> void forEachElement(std::string_view list, Fn &&fn) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view element = trimmed(list.substr(0, comma));
        if (!element.empty()) fn(element);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
}

bool listHas(std::string_view list, std::string_view word) {
    bool found = false;
    forEachElement(list, [&](std::string_view element) { found = found || sameText(element, word); });
    return found;
}

// A host name character of RFC 3986: unreserved, percent-encoded or a sub-delimiter.
bool isHostChar(char c) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
    return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool isHexOrColon(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

// uri-host [":" port]: a name, an IPv4 address or a bracketed IPv6 one,
// then digits after a colon. Empty is allowed: a target with no authority.
bool isHostValue(std::string_view value) {
    std::string_view host = value, port;
    bool bracketed = value.starts_with('[');
    size_t colon = bracketed ? value.find(']') + 1 : value.find(':');
    if (bracketed && colon == 0) return false; // no closing bracket
    if (colon != std::string_view::npos && colon < value.size()) {
        if (value[colon] != ':') return false;
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (bracketed) {
        std::string_view inner = host.substr(1, host.size() - 2);
        return !inner.empty() && std::all_of(inner.begin(), inner.end(), isHexOrColon);
    }
    return std::all_of(host.begin(), host.end(), isHostChar);
}

} // namespace

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

const std::string *Request::find(std::string_view name) const {
    for (const auto &h : headers)
        if (sameText(h.name, name)) return &h.value;
    return nullptr;
}

std::string Request::header(std::string_view name) const {
    const std::string *value = find(name);
    return value ? *value : std::string();
}

bool Request::keepAlive() const {
    std::string connection = header("Connection");
    if (listHas(connection, "close")) return false;
    return minorVersion >= 1 || listHas(connection, "keep-alive");
}

std::size_t RequestReader::heldBytes() const {
    constexpr std::size_t kAllocation = 16; // the allocator's own share of each block
    std::size_t n = line_.capacity() + request_.method.capacity() + request_.target.capacity() +
                    request_.body.capacity() + request_.headers.capacity() * sizeof(Header) + 5 * kAllocation;
    for (const auto &h : request_.headers) n += h.name.capacity() + h.value.capacity() + 2 * kAllocation;
    return n;
}

void RequestReader::reset() {
    phase_ = Phase::Head;
    request_ = Request();
    line_.clear();
    headBytes_ = bodyLeft_ = 0;
    continueAsked_ = false;
    overlong_ = false;
    refusal_ = 0;
}

// A request line too long is a URI too long; a header line too long, or
// too many of them, is a head too large. Elsewhere a long line is only malformed.
int RequestReader::tooLongStatus() const {
    if (phase_ != Phase::Head) return 400;
    return request_.method.empty() ? 414 : 431;
}

RequestReader::State RequestReader::refuse(int status) {
    refusal_ = status;
    phase_ = Phase::Done;
    return State::Refused;
}

// One CRLF-ended line into *line, or false when it has not all come yet.
// A line over the limit, or a bare CR or LF, sets *fault.
bool RequestReader::takeLine(std::string &in, std::string *line, bool *fault) {
    size_t lf = in.find('\n');
    size_t take = lf == std::string::npos ? in.size() : lf + 1;
    if (line_.size() + take > limits_.lineBytes + 2) {
        overlong_ = true;
        *fault = true;
        return false;
    }
    line_.append(in, 0, take);
    in.erase(0, take);
    if (phase_ == Phase::Head || phase_ == Phase::Trailer) headBytes_ += take;
    if (lf == std::string::npos) return false;
    if (line_.size() < 2 || line_[line_.size() - 2] != '\r' ||
        line_.find('\r') != line_.size() - 2) {
        *fault = true;
        return false;
    }
    line->assign(line_, 0, line_.size() - 2);
    line_.clear();
    return true;
}

RequestReader::State RequestReader::feed(std::string &in) {
    while (!in.empty() || phase_ == Phase::Done) {
        if (phase_ == Phase::Done) return refusal_ ? State::Refused : State::Complete;
        if (phase_ == Phase::Body || phase_ == Phase::ChunkData) {
            size_t take = std::min(bodyLeft_, in.size());
            request_.body.append(in, 0, take);
            in.erase(0, take);
            bodyLeft_ -= take;
            if (bodyLeft_ == 0) phase_ = phase_ == Phase::Body ? Phase::Done : Phase::ChunkEnd;
            continue;
        }
        std::string line;
        bool fault = false;
        if (!takeLine(in, &line, &fault)) {
            if (fault) return refuse(overlong_ ? tooLongStatus() : 400);
            break;
        }
        if (headBytes_ > limits_.headBytes) return refuse(phase_ == Phase::Head ? 431 : 400);
        State state = State::NeedMore;
        switch (phase_) {
        case Phase::Head: state = headLine(line); break;
        case Phase::ChunkSize: state = chunkSizeLine(line); break;
        case Phase::ChunkEnd:
            if (!line.empty()) return refuse(400);
            phase_ = Phase::ChunkSize;
            break;
        case Phase::Trailer:
            // Trailer fields are read and dropped: nothing here acts on them.
            if (line.empty()) phase_ = Phase::Done;
            break;
        default: break;
        }
        if (state != State::NeedMore) return state;
    }
    if (phase_ == Phase::Done) return refusal_ ? State::Refused : State::Complete;
    return State::NeedMore;
}

RequestReader::State RequestReader::headLine(const std::string &line) {
    if (request_.method.empty()) {
        // Empty lines before a request line are a client's leftovers of the last one.
        if (line.empty()) return State::NeedMore;
        size_t sp1 = line.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return refuse(400);
        std::string_view method(line.data(), sp1), target(line.data() + sp1 + 1, sp2 - sp1 - 1),
            version(line.data() + sp2 + 1, line.size() - sp2 - 1);
        if (!isToken(method) || target.empty() || !isFieldValue(target)) return refuse(400);
        if (!version.starts_with("HTTP/")) return refuse(400);
        if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(505);
        request_.method = method;
        request_.target = target;
        request_.minorVersion = version.back() - '0';
        return State::NeedMore;
    }
    if (line.empty()) return headDone();
    // A folded line would continue the header before it; refused, as RFC 9112 allows.
    if (line.front() == ' ' || line.front() == '\t') return refuse(400);
    size_t colon = line.find(':');
    if (colon == std::string::npos) return refuse(400);
    std::string_view name(line.data(), colon), value = trimmed(std::string_view(line).substr(colon + 1));
    if (!isToken(name) || !isFieldValue(value)) return refuse(400);
    if (request_.headers.size() >= limits_.headerCount) return refuse(431);
    request_.headers.push_back({std::string(name), std::string(value)});
    return State::NeedMore;
}

// Exactly one Host on HTTP/1.1 and at most one on HTTP/1.0, either a host
// with an optional port: a proxy and this server then agree whose request it is.
bool RequestReader::hostFits() const {
    size_t count = 0;
    const std::string *value = nullptr;
    for (const auto &h : request_.headers)
        if (sameText(h.name, "Host")) {
            ++count;
            value = &h.value;
        }
    if (count > 1 || (count == 0 && request_.minorVersion >= 1)) return false;
    return !value || isHostValue(*value);
}

// How the body is framed. Transfer-Encoding is one list however many lines
// carry it; anything that leaves the body's end in doubt (a coding on
// HTTP/1.0, a length beside a coding, a last coding other than chunked,
// chunked twice) is refused, and a refusal closes the connection. A length
// given twice must be the same length.
RequestReader::State RequestReader::framingOf(bool *chunked, size_t *length) {
    bool lengthGiven = false, coded = false, chunkedEarlier = false;
    size_t codings = 0;
    std::string_view lastCoding;
    for (const auto &h : request_.headers) {
        if (sameText(h.name, "Transfer-Encoding")) {
            coded = true;
            forEachElement(h.value, [&](std::string_view coding) {
                chunkedEarlier = chunkedEarlier || sameText(lastCoding, "chunked");
                lastCoding = coding;
                ++codings;
            });
            continue;
        }
        if (!sameText(h.name, "Content-Length")) continue;
        size_t n = 0;
        if (!parseSize(h.value, 10, &n) || (lengthGiven && n != *length)) return refuse(400);
        *length = n;
        lengthGiven = true;
    }
    if (coded) {
        if (request_.minorVersion == 0 || lengthGiven || !sameText(lastCoding, "chunked") || chunkedEarlier)
            return refuse(400);
        if (codings > 1) return refuse(501); // chunked over a coding this server does not undo
        *chunked = true;
        *length = 0;
    }
    if (*length > limits_.bodyBytes) return refuse(413);
    return State::NeedMore;
}

RequestReader::State RequestReader::headDone() {
    if (!hostFits()) return refuse(400);
    bool chunked = false;
    size_t length = 0;
    if (framingOf(&chunked, &length) == State::Refused) return State::Refused;
    const std::string *expect = request_.find("Expect");
    if (expect && !sameText(*expect, "100-continue")) return refuse(417);
    if (!chunked && length == 0) {
        phase_ = Phase::Done;
        return State::Complete;
    }
    phase_ = chunked ? Phase::ChunkSize : Phase::Body;
    bodyLeft_ = length;
    continueAsked_ = expect && request_.minorVersion >= 1;
    return State::HeadDone;
}

RequestReader::State RequestReader::chunkSizeLine(const std::string &line) {
    // No blanks around the size: two readers could take "1 0" apart.
    std::string_view text = std::string_view(line).substr(0, line.find(';'));
    size_t size = 0;
    if (!parseSize(text, 16, &size)) return refuse(400);
    if (size > limits_.bodyBytes - request_.body.size()) return refuse(413);
    if (size == 0) {
        phase_ = Phase::Trailer;
        return State::NeedMore;
    }
    phase_ = Phase::ChunkData;
    bodyLeft_ = size;
    return State::NeedMore;
}

std::string answerText(const Answer &answer, const std::vector<Header> &connectionHeaders) {
    std::string text;
    text.reserve(256 + answer.body.size());
    text += "HTTP/1.1 ";
    text += std::to_string(answer.status);
    text += ' ';
    text += reasonOf(answer.status);
    text += "\r\n";
    auto line = [&text](const Header &h) {
        text += h.name;
        text += ": ";
        text += h.value;
        text += "\r\n";
    };
    for (const auto &h : answer.headers) line(h);
    line({"Content-Length", std::to_string(answer.body.size())});
    for (const auto &h : connectionHeaders) line(h);
    text += "\r\n";
    text += answer.body;
    return text;
}

} // namespace cimxml::http
