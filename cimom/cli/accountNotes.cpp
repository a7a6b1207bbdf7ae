// accountNotes.cpp: the notes on the accounts whose home a command moved,
// removed or read, with the command that mends the account in the form a
// shell takes back.
#include "accountNotes.h"

#include <algorithm>
#include <string_view>

#include "accounts.h"

namespace cimom {

namespace {

// The text as one shell word: as it is when nothing in it is special,
// else in single quotes.
std::string shellWord(const std::string &text) {
    constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+:@%,=";
    if (!text.empty() && std::all_of(text.begin(), text.end(), [&](char c) { return kPlain.find(c) != kPlain.npos; }))
        return text;
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

std::string noteOf(const Account &a, const std::string &path, const std::string *target, bool dryRun) {
    const std::string who = "the account " + a.name + " (uid " + std::to_string(a.uid) + ")";
    if (target) {
        const std::string mend = "usermod -d " + shellWord(*target) + " " + shellWord(a.name);
        if (dryRun) return who + " has " + path + " as its home: after the move, run " + mend;
        return who + " still has " + path + " as its home: run " + mend;
    }
    const std::string mend = "give it another home (usermod -d DIR " + shellWord(a.name) + ") or remove it (userdel " +
                             shellWord(a.name) + ")";
    if (dryRun) return who + " has " + path + " as its home, which would then be gone: " + mend;
    return who + " still points at the removed home " + path + ": " + mend;
}

} // namespace

void noteAccounts(Report *r, const std::string &path, const std::string *target, bool reading) {
    r->accounts = accountsWithHome(path);
    std::vector<std::string> notes;
    for (const Account &a : r->accounts) {
        notes.push_back(reading ? "the home of the account " + a.name + " (uid " + std::to_string(a.uid) + ")"
                                : noteOf(a, path, target, r->dryRun));
    }
    // Right after the first line, before a dry run's steps.
    r->notes.insert(r->notes.begin(), notes.begin(), notes.end());
}

} // namespace cimom
