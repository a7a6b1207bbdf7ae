// PathTextFuzz.cpp: the path text helpers against plain references of what
// they promise. The trimmers touch only the bytes they document, the
// parent finder picks the first separator of the run before the last
// component, and the protected-directory test refuses every listed
// spelling and every text that names a listed directory once "." and ".."
// are resolved and repeated separators collapsed.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzzRoot.h"
#include "homeDir.h"

namespace {

constexpr const char *kListed[] = {"/",     "/home", "/home/", "/proc", "/proc/", "/etc", "/etc/", "/usr", "/usr/",
                                   "/var",  "/var/", "/opt",   "/opt/", "/tmp",   "/tmp/", "/bin", "/bin/"};

bool white(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

bool listed(const std::string &text) {
    for (const char *l : kListed)
        if (text == l) return true;
    return false;
}

size_t referenceSkip(const std::string &t) {
    size_t i = 0;
    while (i < t.size() && white(t[i])) ++i;
    return i;
}

size_t referenceStripLength(const std::string &t) {
    size_t n = t.size();
    while (n > 0 && white(t[n - 1])) --n;
    return n;
}

// Index of the result, or -1 for null: walk back over trailing separators
// and the last component, then to the start of the separators before it.
long referenceLastSlash(const std::string &t) {
    if (t.empty() || t[0] != '/') return -1;
    long i = static_cast<long>(t.size()) - 1;
    while (i >= 0 && t[i] == '/') --i;
    if (i < 0) return -1;
    while (i >= 0 && t[i] != '/') --i;
    while (i > 0 && t[i - 1] == '/') --i;
    return i;
}

// The absolute text with "." and ".." resolved by text and separators
// collapsed; relative texts start from the working directory, "/" here.
std::string normalised(const std::string &t) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= t.size()) {
        size_t end = t.find('/', at);
        if (end == std::string::npos) end = t.size();
        std::string part = t.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (auto &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

std::vector<char> writableWithGuard(const std::string &t) {
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    buf.push_back('#'); // a byte past the terminator that must survive
    return buf;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    if (!fuzzroot::onlyStartsWorkers(*argc, *argv)) fuzzroot::enter(fuzzroot::keptDir());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));

    std::vector<char> buf = writableWithGuard(text);
    if (SkipLeadingWhiteSpace(buf.data()) != buf.data() + referenceSkip(text)) __builtin_trap();

    StripTrailingWhiteSpace(buf.data());
    size_t kept = referenceStripLength(text);
    if (std::memcmp(buf.data(), text.data(), kept) != 0 || buf[kept] != '\0') __builtin_trap();
    for (size_t i = kept + 1; i < text.size(); ++i)
        if (buf[i] != text[i]) __builtin_trap(); // only the terminator is written
    if (buf[text.size() + 1] != '#') __builtin_trap();

    buf = writableWithGuard(text);
    char *slash = lastslash(buf.data());
    long want = referenceLastSlash(text);
    if ((want < 0 ? nullptr : buf.data() + want) != slash) __builtin_trap();

    int refused = isSystemDir(text.c_str());
    if (refused != 0 && refused != 1) __builtin_trap();
    if ((listed(text) || (!text.empty() && listed(normalised(text)))) && refused != 1) __builtin_trap();
    return 0;
}
