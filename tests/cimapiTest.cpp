// cimapiTest.cpp: the interface library on its own: record ownership and the
// live record count, error texts, the per-thread capture, the trace and log
// files, and the authorization check against a policy file.
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <latch>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cimapi.h"
#include "cimapiPtrs.h"
#include "faultInject.h"
#include "forkedChild.h"
#include "testSupport.h"
#include "tree.h"

namespace {

using wbemtest::readFile;
using wbemtest::ScratchDir;
using wbemtest::writeFile;

// Splits at newlines with std::getline, which drops them. A final newline adds no empty element
// and a last line without one still counts, so "a\nb\n" and "a\nb" both give two elements and
// empty text gives none. The tests below can therefore take the size as the number of lines
// written. A carriage return would stay in its line.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Makes a string property and hands it to the instance, which frees it from then on. A null value
// gives a property without a value. ASSERT in a void helper returns from the helper alone, so
// after a failure here the calling test still runs on.
void addProperty(CCIMInstance *inst, const char *name, const char *value) {
    CCIMProperty *p = cim_createProperty(name, CIM_TYPE_STRING, value, nullptr, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(cim_addProperty(inst, p), 0);
}

// Every test of records ends with as many records alive as it started with.
class Records : public ::testing::Test {
protected:
    // Runs when the test body has returned and its local smart pointers have released their
    // records, so a difference here is a record leaked or freed twice. A test that uses raw
    // pointers has to free them, or hand them to an owner, before it ends.
    void TearDown() override { EXPECT_EQ(cim_liveRecords(), start_); }
    // Taken while the fixture is built, before the test body. GoogleTest builds a new fixture for
    // each test, so records left by an earlier test belong to the baseline and are not blamed on
    // this one.
    long start_ = cim_liveRecords();
};

// Two properties differ only in case, so a lookup in any spelling must find the earlier one and
// return its stored spelling. Asking for "nAmE" gives "Name" with "first", never "name" with
// "second".
TEST_F(Records, GetPropertyCopiesTheFirstMatchIgnoringCase) {
    InstancePtr inst(cim_createInstance("Cls"));
    addProperty(inst.get(), "Name", "first");
    addProperty(inst.get(), "name", "second");
    addProperty(inst.get(), "Flag", nullptr);

    struct Case { const char *ask, *name, *value; };
    // A null name marks a lookup that must find nothing. "Nam" and "Names" show that the whole
    // name is compared and not a prefix in either direction; the empty and the null name match
    // nothing either.
    const Case cases[] = {
        {"Name", "Name", "first"}, {"NAME", "Name", "first"}, {"nAmE", "Name", "first"},
        {"flag", "Flag", nullptr}, {"Nam", nullptr, nullptr},  {"Names", nullptr, nullptr},
        {"", nullptr, nullptr},    {nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ask ? c.ask : "(null)");
        PropertyPtr p(cim_getProperty(inst.get(), c.ask));
        // A miss has no record to look into, so the loop moves on before the pointers below are
        // followed.
        if (!c.name) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->mName, c.name);
        // EXPECT_STREQ holds two null pointers equal and a null unequal to an empty string, so the
        // "Flag" case checks that a missing value is copied as missing.
        EXPECT_STREQ(p->mValue, c.value);
    }
    EXPECT_EQ(cim_getProperty(nullptr, "Name"), nullptr);
}

TEST_F(Records, GetPropertyCopyOutlivesTheInstance) {
    InstancePtr inst(cim_createInstance("Cls"));
    addProperty(inst.get(), "Name", "/home/a");
    PropertyPtr copy(cim_getProperty(inst.get(), "name"));
    ASSERT_NE(copy, nullptr);
    // The record and its value text must both lie at addresses other than the original's. A copy
    // that shared the text would pass a comparison of contents and break once the instance is
    // freed.
    EXPECT_NE(copy.get(), cim_propertyAt(inst.get(), 0));
    EXPECT_NE(copy->mValue, cim_propertyAt(inst.get(), 0)->mValue);
    // Freed before the copy is read, so a text still borrowed from the instance would be read
    // after its release.
    inst.reset();
    EXPECT_STREQ(copy->mName, "Name");
    EXPECT_STREQ(copy->mValue, "/home/a");
}

TEST_F(Records, AddPropertyTakesOwnershipOnlyOnSuccess) {
    InstancePtr inst(cim_createInstance("Cls"));
    PropertyPtr named(cim_createProperty("Name", CIM_TYPE_STRING, "v", nullptr, 0));
    PropertyPtr nameless(cim_createProperty("Gone", CIM_TYPE_STRING, "v", nullptr, 0));
    // The name is taken away after creation, since cim_createProperty itself refuses a null name
    // and could not make this record.
    nameless->mName = nullptr;

    struct Case { const char *what; CCIMInstance *inst; CCIMProperty *prop; };
    const Case refused[] = {
        {"no instance", nullptr, named.get()},
        {"no property", inst.get(), nullptr},
        {"property without a name", inst.get(), nameless.get()},
    };
    // The smart pointers keep their records through the refusals and free them at the end. Had a
    // refused call taken ownership as well, the record would be freed twice and the count in
    // TearDown would be off.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cim_addProperty(c.inst, c.prop), 0);
    }
    EXPECT_EQ(cim_propertyCount(inst.get()), 0u);

    ASSERT_NE(cim_addProperty(inst.get(), named.get()), 0);
    // Released only once the add is known to have worked. Until then the smart pointer is the
    // owner, so a failing ASSERT above leaves the record with exactly one owner; without the
    // release both the instance and the pointer would free it.
    CCIMProperty *owned = named.release(); // the instance owns it now
    EXPECT_EQ(cim_propertyAt(inst.get(), 0), owned);
}

// A property has one owner: a second add, to any record, is refused and
// leaves both lists as they were.
TEST_F(Records, OwnedPropertyIsRefusedASecondOwner) {
    InstancePtr first(cim_createInstance("Cls")), second(cim_createInstance("Cls"));
    ObjectPathPtr path(cim_createObjectPath("Cls", nullptr));
    // Held by a raw pointer because the first instance owns it after the first add. The key flag
    // is set so that the same record can also be offered to an object path as a key.
    CCIMProperty *p = cim_createProperty("Name", CIM_TYPE_STRING, "v", nullptr, 1);
    ASSERT_NE(cim_addProperty(first.get(), p), 0);
    EXPECT_EQ(cim_addProperty(first.get(), p), 0);
    EXPECT_EQ(cim_addProperty(second.get(), p), 0);
    EXPECT_EQ(cim_addKey(path.get(), p), 0);
    EXPECT_EQ(cim_propertyCount(first.get()), 1u);
    EXPECT_EQ(cim_propertyCount(second.get()), 0u);
    EXPECT_EQ(path->mKeyProperties, nullptr);
}

// Texts live inside their records; one a caller puts in place of a record's
// own is the record's to free (the sanitizer build sees a leak or a bad free).
TEST_F(Records, TextsPutInPlaceAreFreedWithTheRecord) {
    InstancePtr inst(cim_createInstance("Cls"));
    CCIMProperty *p = cim_createProperty("Name", CIM_TYPE_STRING, "v", nullptr, 0);
    ASSERT_NE(cim_addProperty(inst.get(), p), 0);
    // The text is written where it stands and read back through the instance, which shows that a
    // record's own text may be changed in place up to its length.
    p->mValue[0] = 'w';
    EXPECT_EQ(wbemtest::propertyValue(inst.get(), "Name"), "w");
    // Both fields now point to separate strdup blocks. Freeing the instance must release those
    // along with the records, though the texts made with the records need no free of their own.
    p->mValue = strdup("replaced");
    inst->mName = strdup("Other");
    PropertyPtr copy(cim_getProperty(inst.get(), "Name"));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->mValue, "replaced");
    // Here the copy's name is replaced and its value dropped. Setting a record's own text to null
    // loses no memory, because the text is part of the record's block; the same holds for the
    // namespace of the path below.
    copy->mName = strdup("Renamed");
    copy->mValue = nullptr;

    ObjectPathPtr path(cim_createObjectPath("Cls", "root/cimv2"));
    path->mName = strdup("Other");
    path->mNameSpace = nullptr;
}

TEST_F(Records, CreatePropertyKeepsItsOwnCopies) {
    // Arrays and not literals, so the caller's buffers can be overwritten after the call. If the
    // property only pointed to them it would read "Xame" and "Xalue" below.
    char name[] = "Name", value[] = "value";
    PropertyPtr p(cim_createProperty(name, CIM_TYPE_BOOLEAN, value, nullptr, 1));
    ASSERT_NE(p, nullptr);
    name[0] = 'X';
    value[0] = 'X';
    EXPECT_STREQ(p->mName, "Name");
    EXPECT_STREQ(p->mValue, "value");
    // Type and key flag differ from the string type and zero that most tests here pass, so a field
    // left at a default would show. The text "value" is no boolean, yet it is kept as given:
    // creation does not check the value against the type.
    EXPECT_EQ(p->mPropertyType, CIM_TYPE_BOOLEAN);
    EXPECT_EQ(p->mKeyProperty, 1);

    // A value may be missing and stays null, but a name may not: creation with a null name returns
    // null and makes no record.
    PropertyPtr noValue(cim_createProperty("Name", CIM_TYPE_STRING, nullptr, nullptr, 0));
    ASSERT_NE(noValue, nullptr);
    EXPECT_EQ(noValue->mValue, nullptr);
    EXPECT_EQ(cim_createProperty(nullptr, CIM_TYPE_STRING, "v", nullptr, 0), nullptr);
}

TEST_F(Records, EmbeddedInstanceIsCopiedWithItsProperty) {
    InstancePtr inner(cim_createInstance("Inner"));
    addProperty(inner.get(), "Depth", "1");
    InstancePtr outer(cim_createInstance("Outer"));
    CCIMProperty *p = cim_createProperty("Embedded", CIM_TYPE_STRING, nullptr, inner.get(), 0);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(cim_addProperty(outer.get(), p), 0);
    // Two releases test two separate copies. Freeing the inner instance here shows that
    // cim_createProperty copied it; freeing the outer one after the lookup shows that
    // cim_getProperty copied the embedded instance again, its own properties included.
    inner.reset();

    PropertyPtr copy(cim_getProperty(outer.get(), "embedded"));
    outer.reset();
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->mEmbeddedInstance, nullptr);
    EXPECT_STREQ(copy->mEmbeddedInstance->mName, "Inner");
    EXPECT_EQ(wbemtest::propertyValue(copy->mEmbeddedInstance, "Depth"), "1");
}

TEST_F(Records, InstanceKeepsInsertionOrder) {
    // The names are in no sorted order, forwards or backwards, so a list that sorts or that adds
    // at its head would fail.
    const char *names[] = {"e", "b", "d", "a", "c"};
    InstancePtr inst(cim_createInstance("Cls"));
    for (const char *n : names) addProperty(inst.get(), n, n);
    // An ASSERT, because the loop below follows each returned pointer and a shorter list would
    // make it follow null.
    ASSERT_EQ(cim_propertyCount(inst.get()), std::size(names));
    for (size_t i = 0; i < std::size(names); ++i) EXPECT_STREQ(cim_propertyAt(inst.get(), i)->mName, names[i]);
    // The index one past the last gives null, as does any index into a null instance, so a caller
    // can walk the properties until null without asking for the count.
    EXPECT_EQ(cim_propertyAt(inst.get(), std::size(names)), nullptr);
    EXPECT_EQ(cim_propertyCount(nullptr), 0u);
    EXPECT_EQ(cim_propertyAt(nullptr, 0), nullptr);
}

TEST_F(Records, ObjectPathOwnsItsKeysInOrder) {
    CCIMObjectPath *path = cim_createObjectPath("Cls", nullptr);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path->mName, "Cls");
    EXPECT_EQ(path->mNameSpace, nullptr);
    for (const char *key : {"CSName", "Name"}) {
        // The new key goes straight to the path, which owns it on success. Had its creation
        // failed, cim_addKey would be given null and return 0, so this one check covers both
        // steps.
        ASSERT_NE(cim_addKey(path, cim_createProperty(key, CIM_TYPE_STRING, "v", nullptr, 1)), 0);
    }
    EXPECT_EQ(cim_addKey(path, nullptr), 0);
    EXPECT_EQ(cim_addKey(nullptr, nullptr), 0);
    // Keys have no accessor in use here, so the test follows the list itself: the first key added
    // is at the head and the last node's mNext is null.
    const CCIMPropertyList *n = path->mKeyProperties;
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->mDataObject->mName, "CSName");
    ASSERT_NE(n->mNext, nullptr);
    EXPECT_STREQ(n->mNext->mDataObject->mName, "Name");
    EXPECT_EQ(n->mNext->mNext, nullptr);
    // Frees the path and its two keys together. TearDown would find two records too many if the
    // keys were left behind.
    cim_freeObjectPath(path);
}

TEST_F(Records, LiveRecordsCountsEveryKind) {
    CCIMInstance *inst = cim_createInstance("Cls");
    CCIMProperty *prop = cim_createProperty("Name", CIM_TYPE_STRING, "v", nullptr, 0);
    CCIMObjectPath *path = cim_createObjectPath("Cls", "root/cimv2");
    CCIMException *e = cim_createException(1, "text", "fn");
    // One record of each of the four kinds. Adding the property to the instance moves its
    // ownership and not the count, so it stays at four. The three frees below then bring it down
    // by four, as the property goes with its instance.
    EXPECT_EQ(cim_liveRecords(), start_ + 4);
    ASSERT_NE(cim_addProperty(inst, prop), 0);
    EXPECT_EQ(cim_liveRecords(), start_ + 4);
    cim_freeInstance(inst);
    cim_freeObjectPath(path);
    cim_freeCIMException(e);
}

TEST_F(Records, FreeCallsAcceptNull) {
    cim_freeProperty(nullptr);
    cim_freeInstance(nullptr);
    cim_freeObjectPath(nullptr);
    cim_freeCIMException(nullptr);
}

TEST_F(Records, ExceptionKeepsCopiesAndNullTexts) {
    // Changeable arrays again: after the call their first letters are overwritten, and the
    // exception must still say "Cannot remove" and not "Xannot remove".
    char text[] = "Cannot remove", function[] = "deleteHomeDir";
    CCIMException *e = cim_createException(5, text, function);
    ASSERT_NE(e, nullptr);
    text[0] = function[0] = 'X';
    EXPECT_EQ(cim_getExceptionCode(e), 5);
    EXPECT_STREQ(cim_getExceptionText(e), "Cannot remove");
    EXPECT_STREQ(cim_getExceptionFunction(e), "deleteHomeDir");
    cim_freeCIMException(e);

    // Null texts are allowed and come back as null, not as empty strings, so a caller of the two
    // getters has to expect null even from a valid exception.
    e = cim_createException(0, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(cim_getExceptionText(e), nullptr);
    EXPECT_EQ(cim_getExceptionFunction(e), nullptr);
    cim_freeCIMException(e);
}

// Each call that makes records is failed at every allocation in turn: it
// returns null and leaves no record (and, under the sanitizer, no memory)
// behind. Records are whole blocks from malloc, which only an unsanitized
// build can fail; exceptions copy their texts with strdup.
TEST_F(Records, CopyFailureReturnsNullAndLeavesNothing) {
    InstancePtr inner(cim_createInstance("Inner"));
    addProperty(inner.get(), "Name", "v");
    InstancePtr holder(cim_createInstance("Holder"));
    // The property "E" embeds an instance that has a property of its own, so copying it takes
    // several records. A failure can then strike when part of the copy is already made, which is
    // where something could be left behind.
    ASSERT_NE(cim_addProperty(holder.get(), cim_createProperty("E", CIM_TYPE_STRING, "v", inner.get(), 0)), 0);

    using Make = void *(*)(CCIMInstance *holder);
    using Release = void (*)(void *);
    // Named because two cases share it. The lambdas capture nothing, so they convert to plain
    // function pointers, and the void pointers let one loop handle four types of record.
    const Release releaseProperty = [](void *r) { cim_freeProperty(static_cast<CCIMProperty *>(r)); };
    struct Case { const char *what; const char *allocation; Make make; Release release; };
    // Each case names the allocation it is failed at, how to make its record and the free call
    // that matches. The holder is passed in as an argument since the lambdas cannot capture it;
    // the cases that need no source ignore it.
    const Case cases[] = {
        {"instance", "malloc", [](CCIMInstance *) -> void * { return cim_createInstance("Cls"); },
         [](void *r) { cim_freeInstance(static_cast<CCIMInstance *>(r)); }},
        {"property with embedded instance", "malloc",
         [](CCIMInstance *h) -> void * { return cim_createProperty("P", CIM_TYPE_STRING, "v", h, 0); },
         releaseProperty},
        {"property copy", "malloc", [](CCIMInstance *h) -> void * { return cim_getProperty(h, "e"); },
         releaseProperty},
        {"object path", "malloc",
         [](CCIMInstance *) -> void * { return cim_createObjectPath("Cls", "root/cimv2"); },
         [](void *r) { cim_freeObjectPath(static_cast<CCIMObjectPath *>(r)); }},
        {"exception", "strdup", [](CCIMInstance *) -> void * { return cim_createException(1, "text", "fn"); },
         [](void *r) { cim_freeCIMException(static_cast<CCIMException *>(r)); }},
    };
    // Taken after the inner instance and the holder are made, so their records are part of the
    // baseline and a failed call must return to exactly this number.
    const long before = cim_liveRecords();
    for (const auto &c : cases) {
        // Where this build cannot fail the allocation, the fault would not fire on the first round
        // and the check that at least one copy was made to fail would report an error that says
        // nothing about the library.
        if (!fault::canFail(c.allocation)) continue;
        // Has no upper bound: it ends with the first round in which the fault does not fire,
        // because the call made fewer than nth allocations. A call with three of them fails in
        // rounds 1 to 3 and succeeds in round 4, where its record is checked and freed.
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.what) + " failing allocation " + std::to_string(nth));
            void *record = nullptr;
            bool failed = false;
            {
                // The inner block confines the fault to the one call. The result of fired() is
                // stored before the scope closes, and the checks come after it, so allocations
                // made by the test framework are not the ones that fail.
                fault::Scope s(c.allocation, nth, ENOMEM);
                record = c.make(holder.get());
                failed = fault::fired();
            }
            if (!failed) {
                // Success in the first round would mean that the call never made the named
                // allocation, and the case would have tested nothing.
                EXPECT_GT(nth, 1) << "no copy was made to fail";
                EXPECT_NE(record, nullptr);
                c.release(record);
                break;
            }
            // After a failure there is nothing to free: the result is null, and the live count
            // shows that records made before the failing allocation were released by the call
            // itself.
            EXPECT_EQ(record, nullptr);
            EXPECT_EQ(cim_liveRecords(), before);
        }
    }
}

// ---- error texts ---------------------------------------------------------

// A message catalogue with one translation, in the binary layout the C
// library reads.
void writeCatalogue(const std::string &path, const std::string &msgid, const std::string &msgstr) {
    // The header is seven 32-bit words, 28 bytes. Each of the two tables holds one pair of length
    // and offset, 8 bytes, so the second starts at 36 and the texts at 44.
    const uint32_t origAt = 28, transAt = 36, textAt = 44;
    // The translation follows the message and its terminating zero. For "Cannot remove", 13
    // characters, the message is at 44 and the translation at 44 + 13 + 1 = 58.
    const uint32_t idAt = textAt, strAt = textAt + static_cast<uint32_t>(msgid.size()) + 1;
    // Words are written in the machine's own byte order, which gettext tells from the first one.
    // The count of messages is 1 and the size of the hash table 0, so no such table follows and
    // the lookup goes by the sorted message table.
    const uint32_t header[] = {0x950412de, 0, 1, origAt, transAt, 0, textAt};
    const uint32_t tables[] = {static_cast<uint32_t>(msgid.size()), idAt, static_cast<uint32_t>(msgstr.size()),
                               strAt};
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(header), sizeof header);
    out.write(reinterpret_cast<const char *>(tables), sizeof tables);
    // The lengths in the tables leave out the terminating zero but the file must contain it, hence
    // size() + 1 here and below.
    out.write(msgid.c_str(), static_cast<std::streamsize>(msgid.size() + 1));
    out.write(msgstr.c_str(), static_cast<std::streamsize>(msgstr.size() + 1));
}

TEST(ErrorText, LooksUpTheDomainsCatalogueAndFallsBack) {
    ScratchDir dir;
    // gettext looks below the bound directory for language/LC_MESSAGES/domain.mo, so both levels
    // have to exist before the catalogue is written.
    ASSERT_EQ(mkdir((dir / "xx").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "xx/LC_MESSAGES").c_str(), 0755), 0);
    writeCatalogue(dir / "xx/LC_MESSAGES/cimapi_test.mo", "Cannot remove", "Kann nicht entfernen");
    ASSERT_NE(bindtextdomain("cimapi_test", dir.path().c_str()), nullptr);
    // Copied into a string because a later setlocale call may overwrite the text that the returned
    // pointer leads to.
    std::string oldLocale = setlocale(LC_MESSAGES, nullptr);
    // gettext ignores LANGUAGE while the plain C locale is in force, so another locale has to be
    // selected before the "xx" catalogue can be found.
    if (!setlocale(LC_MESSAGES, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale to select a catalogue with";
    setenv("LANGUAGE", "xx", 1);

    EXPECT_STREQ(cim_getErrorText("cimapi_test", "Cannot remove"), "Kann nicht entfernen");
    const char *unknown = "Not in the catalogue";
    // Compares pointers, not texts: without a translation the caller gets back the very pointer it
    // passed, whether the message or the whole domain is unknown. Such a result lives only as long
    // as the caller's own text.
    EXPECT_EQ(cim_getErrorText("cimapi_test", unknown), unknown);
    EXPECT_EQ(cim_getErrorText("cimapi_no_such_domain", unknown), unknown);
    EXPECT_EQ(cim_getErrorText("cimapi_test", nullptr), nullptr);

    // Environment and locale belong to the whole process, so they are put back for the tests that
    // follow.
    unsetenv("LANGUAGE");
    setlocale(LC_MESSAGES, oldLocale.c_str());
}

// ---- capture -------------------------------------------------------------

TEST(Capture, RecordsEachKindWithRawTexts) {
    // This line and the next come before the start of the capture and must not show up, which the
    // count of zero below confirms.
    cim_logDebug("before", "not captured");
    cim_reportObjects("before", CIM_OBJECT_NOT_READ, S_IFREG, "/not/captured", EACCES, 1, 0);
    cim_captureStart();
    EXPECT_EQ(cim_captureCount(), 0u);
    // The texts are chosen to tell a format from finished text. cim_logDebug fills in its format
    // and keeps both newlines, while cimom_logDebug takes its text as it is, so its "%s" survives.
    // The path with "%s" in the object report must not be used as a format either.
    cim_logDebug("fnDebug", "value %s=%d\n", "a\nb", 7);
    cimom_logDebug("fnCimom", "as is %s");
    cim_logError("fnError", "bad\tline");
    cim_writeLog("Dom", "Src", 1, 2, 3, "Sum", 4, "detail %s", "x\ny");
    cim_reportObjects("fnObjects", CIM_OBJECT_NOT_WRITTEN, S_IFREG, "/home/a\n%s", ENOSPC, 1, 0);
    cim_reportObjects("fnObjects", CIM_OBJECTS_MADE, S_IFDIR, nullptr, 0, 1ull << 40, 5ull << 32);

    struct Expect { CIMCaptureKind kind; const char *function, *message; int viaCimom; };
    // In the order of the calls above. Only the cimom_logDebug entry has viaCimom set; the log
    // entry has no function, being described by domain, source and summary; the group report was
    // given no path and so has no message.
    const Expect expected[] = {
        {CIM_CAPTURE_DEBUG, "fnDebug", "value a\nb=7\n", 0},
        {CIM_CAPTURE_DEBUG, "fnCimom", "as is %s", 1},
        {CIM_CAPTURE_ERROR, "fnError", "bad\tline", 0},
        {CIM_CAPTURE_LOG, nullptr, "detail x\ny", 0},
        {CIM_CAPTURE_OBJECTS, "fnObjects", "/home/a\n%s", 0},
        {CIM_CAPTURE_OBJECTS, "fnObjects", nullptr, 0},
    };
    // An ASSERT, since cim_captureEntry returns null past the end and the loop follows its result.
    ASSERT_EQ(cim_captureCount(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const CIMCaptureEntry *e = cim_captureEntry(i);
        EXPECT_EQ(e->kind, expected[i].kind);
        EXPECT_STREQ(e->function, expected[i].function);
        EXPECT_STREQ(e->message, expected[i].message);
        EXPECT_EQ(e->viaCimom, expected[i].viaCimom);
    }
    // The fixed indexes 3, 4 and 5 follow the order of the calls above; a call put in between
    // shifts them.
    const CIMCaptureEntry *log = cim_captureEntry(3);
    EXPECT_STREQ(log->domain, "Dom");
    EXPECT_STREQ(log->source, "Src");
    EXPECT_STREQ(log->summary, "Sum");
    // Four different numbers, so swapped fields would show. The first three come before the
    // summary in the call and the fourth, reserved2, after it.
    EXPECT_EQ((std::vector<int>{log->category, log->severity, log->reserved1, log->reserved2}),
              (std::vector<int>{1, 2, 3, 4}));
    // Object reports keep their numbers whole, counts beyond 32 bits included.
    const CIMCaptureEntry *one = cim_captureEntry(4), *group = cim_captureEntry(5);
    EXPECT_EQ((std::vector<uint64_t>{one->outcome, one->type, static_cast<uint64_t>(one->errorNumber), one->count,
                                     one->bytes}),
              (std::vector<uint64_t>{CIM_OBJECT_NOT_WRITTEN, S_IFREG, ENOSPC, 1, 0}));
    // The low 32 bits of 1 << 40 and of 5 << 32 are all zero, so a count or size cut to 32 bits
    // anywhere on the way would read 0 here.
    EXPECT_EQ((std::vector<uint64_t>{group->outcome, group->type, static_cast<uint64_t>(group->errorNumber),
                                     group->count, group->bytes}),
              (std::vector<uint64_t>{CIM_OBJECTS_MADE, S_IFDIR, 0, 1ull << 40, 5ull << 32}));
    EXPECT_EQ(cim_captureEntry(std::size(expected)), nullptr);

    cim_captureStop();
    // Stopping also drops what was captured: the count falls from six to zero and the entries can
    // no longer be reached, so a test has to look at them before the stop.
    EXPECT_EQ(cim_captureCount(), 0u);
    EXPECT_EQ(cim_captureEntry(0), nullptr);
    cim_logError("after", "not captured");
    EXPECT_EQ(cim_captureCount(), 0u);
}

TEST(Capture, EntriesStayValidUntilTheNextStart) {
    cim_captureStart();
    cim_logDebug("first", "short");
    const CIMCaptureEntry *first = cim_captureEntry(0);
    const char *message = first->message;
    // Enough entries to make a growing array move its contents. The first entry and its text must
    // keep their addresses, so callers may hold on to them while more is logged.
    for (int i = 0; i < 2000; ++i) cim_logDebug("more", "entry %d", i);
    EXPECT_EQ(cim_captureEntry(0), first);
    EXPECT_EQ(first->message, message);
    EXPECT_STREQ(first->message, "short");
    // Entry 0 is "short", so the loop's entries start at index 1 and index 1999 holds the one made
    // with i = 1998.
    EXPECT_STREQ(cim_captureEntry(1999)->message, "entry 1998");

    // A start while a capture is running begins an empty one; no stop is needed in between.
    cim_captureStart();
    EXPECT_EQ(cim_captureCount(), 0u);
    cim_captureStop();
}

TEST(Capture, EachThreadSeesOnlyItsOwnEntries) {
    constexpr int kLines = 200;
    // The first latch holds both threads until both captures run, and the second until both have
    // written. If the threads shared one store, each would then count up to 400 entries, or find
    // the other's tag, in place of its own 200.
    std::latch started(2), wrote(2);
    auto worker = [&](std::string tag, size_t *count, bool *onlyOwn) {
        cim_captureStart();
        started.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) cim_logDebug(tag.c_str(), "%s %d", tag.c_str(), i);
        wrote.arrive_and_wait();
        *count = cim_captureCount();
        *onlyOwn = true;
        // Compares the texts, as tag is a std::string. The flag stays false after one foreign
        // entry.
        for (size_t i = 0; i < *count; ++i) *onlyOwn = *onlyOwn && tag == cim_captureEntry(i)->function;
        cim_captureStop();
    };
    size_t countA = 0, countB = 0;
    bool ownA = false, ownB = false;
    std::thread a(worker, "threadA", &countA, &ownA), b(worker, "threadB", &countB, &ownB);
    a.join();
    b.join();
    // Both threads are joined by now, so their results can be read without a lock. The main thread
    // started no capture here and must see none of theirs.
    EXPECT_EQ(countA, size_t{kLines});
    EXPECT_EQ(countB, size_t{kLines});
    EXPECT_TRUE(ownA);
    EXPECT_TRUE(ownB);
    EXPECT_EQ(cim_captureCount(), 0u);
}

// ---- trace and log files ---------------------------------------------------

const std::string kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)";

// The stamp of a line as seconds since the epoch, read as UTC.
time_t stampOf(const std::string &line) {
    // strptime stops after the seconds and leaves the fraction and the rest of the line unread.
    // Text that does not begin with a stamp gives -1, which fails the caller's lower bound. timegm
    // reads the fields as UTC, where mktime would shift them by the local time zone.
    tm t{};
    if (!strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &t)) return -1;
    return timegm(&t);
}

class Files : public ::testing::Test {
protected:
    // With no mask, the mode of a new file is exactly what the library asks for. Under a mask such
    // as 077 a file opened with 0666 would come out private as well and hide the difference.
    void SetUp() override { oldMask_ = umask(0); }
    // The two paths are set for the process, not for the fixture, so both are turned off while the
    // scratch directory still exists, and later tests do not write to them. The mask is put back
    // for the same reason.
    void TearDown() override {
        cim_setTraceFile(nullptr);
        cim_setLogFile(nullptr);
        umask(oldMask_);
    }
    ScratchDir dir_;
    // Members are initialised in the order of their declaration, so dir_ has to stay above these
    // paths.
    std::string trace_ = dir_ / "trace", log_ = dir_ / "log";
    mode_t oldMask_ = 0;
};

TEST_F(Files, TraceWritesOneEscapedLinePerCall) {
    ASSERT_EQ(cim_setTraceFile(trace_.c_str()), 0);
    time_t before = time(nullptr);
    // The argument tries to start a line of its own with a stamp and thread id. Its newline must
    // come out as \x0a within the same line, while the newline that ends the format is dropped.
    // The backslash is written as \x5c, so an escape in the file cannot be confused with the same
    // characters in the text.
    cim_logDebug("fnA", "path %s\n", "/home/a\n2026-01-01T00:00:00.000Z [1] forged: \x7f\\");
    cimom_logDebug("fnB", "plain %s");
    cim_logError("fnC", "bad\r");
    cim_writeLog("Dom", "Src", 0, 2, 0, "Sum", 0, "log only");
    cim_reportObjects("fnE", CIM_OBJECT_PASSED_OVER, S_IFLNK, "/home/a/link", 0, 1, 0); // captured only
    time_t after = time(nullptr);

    const std::string tid = std::to_string(gettid());
    // Five calls leave three lines, as neither the log entry nor the object report goes to the
    // trace. regex_match has to cover the whole line, so extra text at either end fails; "\\x0a"
    // in these patterns stands for a backslash followed by x0a.
    const std::regex expected[] = {
        std::regex(kStamp + " \\[" + tid +
                   R"(\] fnA: path /home/a\\x0a2026-01-01T00:00:00\.000Z \[1\] forged: \\x7f\\x5c)"),
        std::regex(kStamp + " \\[" + tid + R"(\] fnB: plain %s)"),
        std::regex(kStamp + " \\[" + tid + R"(\] ERROR fnC: bad\\x0d)"),
    };
    std::string text = readFile(trace_);
    ASSERT_FALSE(text.empty());
    // The last line is complete too: the next one appended starts on a line of its own.
    EXPECT_EQ(text.back(), '\n');
    auto lines = linesOf(text);
    ASSERT_EQ(lines.size(), std::size(expected)) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], expected[i])) << lines[i];
        // The stamp has whole seconds once parsed, so both bounds are inclusive; a call in the
        // same second as before or after is fine.
        EXPECT_GE(stampOf(lines[i]), before);
        EXPECT_LE(stampOf(lines[i]), after);
    }
}

TEST_F(Files, LogWritesEntriesAndErrorLinesEscaped) {
    ASSERT_EQ(cim_setLogFile(log_.c_str()), 0);
    cim_writeLog("CIM_libWBEMuser", "libWBEMuser", 0, 2, 0, "Error", 0, "Cannot remove %s", "/tmp/x\nforged");
    cim_writeLog("Dom", "Src", 1, 3, 4, "Sum", 5, "%s", "trailing\n");
    cim_logError("fnC", "error line");
    cim_logDebug("fnD", "trace only");
    cim_reportObjects("fnE", CIM_OBJECT_NOT_WRITTEN, S_IFREG, "/home/a/f", EIO, 1, 0); // captured only

    // The four numbers are category, severity, reserved1 and reserved2, the last one moved from
    // behind the summary in the call. A newline at the very end is dropped even when it comes from
    // an argument, as "trailing" shows, while one inside the text is escaped.
    const std::regex expected[] = {
        std::regex(kStamp + R"( CIM_libWBEMuser libWBEMuser 0 2 0 0 Error: Cannot remove /tmp/x\\x0aforged)"),
        std::regex(kStamp + R"( Dom Src 1 3 4 5 Sum: trailing)"),
        std::regex(kStamp + R"( ERROR fnC: error line)"),
    };
    auto lines = linesOf(readFile(log_));
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], expected[i])) << lines[i];
}

TEST_F(Files, TurnedOffWritesNothingMore) {
    ASSERT_EQ(cim_setTraceFile(trace_.c_str()), 0);
    ASSERT_EQ(cim_setLogFile(log_.c_str()), 0);
    // An error goes to both files, so this one call accounts for the single line expected in each.
    // The calls after both files are turned off must add nothing.
    cim_logError("fn", "once");
    ASSERT_EQ(cim_setTraceFile(nullptr), 0);
    ASSERT_EQ(cim_setLogFile(nullptr), 0);
    cim_logError("fn", "twice");
    cim_logDebug("fn", "twice");
    cim_writeLog("Dom", "Src", 0, 2, 0, "Sum", 0, "twice");
    EXPECT_EQ(linesOf(readFile(trace_)).size(), 1u);
    EXPECT_EQ(linesOf(readFile(log_)).size(), 1u);
}

// Both files are written as root: a link planted at the path is refused and
// its target left alone; a new file is private to its owner and appended to.
TEST_F(Files, RefuseLinksAndCreatePrivateFiles) {
    struct Case { const char *what; int (*set)(const char *); void (*write)(); };
    // The trace and the log go through the same steps; each case pairs the call that sets the file
    // with a call that writes one line to it.
    const Case cases[] = {
        {"trace", cim_setTraceFile, [] { cim_logDebug("fn", "line"); }},
        {"log", cim_setLogFile, [] { cim_writeLog("Dom", "Src", 0, 2, 0, "Sum", 0, "line"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = dir_ / (std::string(c.what) + ".target"), link = dir_ / (std::string(c.what) + ".link");
        writeFile(target, "precious\n");
        // The target is an ordinary file in the same directory that the test itself could write,
        // so the link alone is the reason for the refusal.
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        EXPECT_EQ(c.set(link.c_str()), -1);
        // After the refusal there must be no file to write to, so the target still holds its one
        // line.
        c.write();
        EXPECT_EQ(readFile(target), "precious\n");

        std::string fresh = dir_ / (std::string(c.what) + ".new");
        writeFile(fresh, "");
        // The name is free again, so the set call below has to create the file itself and its mode
        // is the library's choice.
        ASSERT_EQ(unlink(fresh.c_str()), 0);
        ASSERT_EQ(c.set(fresh.c_str()), 0);
        c.write();
        // Setting the same path a second time opens the existing file. Two lines at the end show
        // that it was appended to and not emptied.
        ASSERT_EQ(c.set(fresh.c_str()), 0);
        c.write();
        struct stat st{};
        ASSERT_EQ(stat(fresh.c_str(), &st), 0);
        // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so
        // none of those may be set beyond reading and writing by the owner.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(linesOf(readFile(fresh)).size(), 2u);
        EXPECT_EQ(c.set(nullptr), 0);
    }
}

TEST_F(Files, LinesOfConcurrentThreadsNeverInterleave) {
    ASSERT_EQ(cim_setTraceFile(trace_.c_str()), 0);
    ASSERT_EQ(cim_setLogFile(log_.c_str()), 0);
    constexpr int kThreads = 8, kLines = 100;
    // Makes each line more than 3000 characters long, so a line written in several pieces would
    // have many chances to be broken by another thread.
    const std::string filler(3000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t. The filler
        // is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                cim_logDebug("worker", "%d %d %s", t, i, filler.c_str());
                cim_writeLog("Dom", "Src", 0, 2, 0, "Sum", 0, "%d %d %s", t, i, filler.c_str());
            }
        });
    }
    for (auto &th : threads) th.join();
    // One digit is enough for the eight thread numbers, 0 to 7, and the line numbers run from 0 to
    // 99. The exact count of x catches a line that lost or gained a piece.
    const std::regex traceLine(kStamp + R"( \[\d+\] worker: \d \d+ x{3000})");
    const std::regex logLine(kStamp + R"( Dom Src 0 2 0 0 Sum: \d \d+ x{3000})");
    for (auto [path, pattern] : {std::pair{&trace_, &traceLine}, std::pair{&log_, &logLine}}) {
        auto lines = linesOf(readFile(*path));
        // Eight threads with 100 lines each make 800 lines in either file, so a line lost or split
        // changes the count even if the others still match.
        EXPECT_EQ(lines.size(), size_t{kThreads * kLines});
        // Broken lines are counted and checked once, so a failure prints one number and not
        // hundreds of lines of 3000 characters.
        size_t bad = 0;
        for (const auto &line : lines) bad += !std::regex_match(line, *pattern);
        EXPECT_EQ(bad, 0u) << *path;
    }
}

// ---- authorization ---------------------------------------------------------

constexpr const char *kRead = "vellmar.admin.usermgr.read";
constexpr const char *kManage = "vellmar.admin.usermgr.manage";

class Rights : public ::testing::Test {
protected:
    // The policy path is set but no file is written yet; each test writes the one it needs. The
    // capture lets tests check what was reported as well as what was granted.
    void SetUp() override {
        cim_setPolicyFile(policy_.c_str());
        cim_captureStart();
    }
    void TearDown() override {
        cim_captureStop();
        // The principal stays with the thread and the policy path with the library, so both are
        // cleared or the next test would start with this one's rights.
        cim_setPrincipal(nullptr);
        cim_setPolicyFile(nullptr);
    }
    int check(const char *authorization) { return cim_checkRights("Vellmar_UserHomeDirectory", authorization, nullptr); }
    ScratchDir dir_;
    std::string policy_ = dir_ / "policy";
};

TEST_F(Rights, PrincipalDecidesBeforeAnyPolicy) {
    writeFile(policy_, "no_such_user_cimapi: *\nnobody: other.auth\n");
    struct Case { const char *principal; int setResult; int granted; };
    // setResult is what cim_setPrincipal returns and granted what the check then gives. Root is
    // granted although the policy does not name it. Clearing the principal succeeds but grants
    // nothing, and nobody is listed with another right only.
    const Case cases[] = {
        {"root", 0, 1},
        {"no_such_user_cimapi", -1, 0}, // listed in the policy, but unknown to the system
        {nullptr, 0, 0},
        {"nobody", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.principal ? c.principal : "(none)");
        EXPECT_EQ(cim_setPrincipal(c.principal), c.setResult);
        EXPECT_EQ(check(kRead), c.granted);
    }
    ASSERT_EQ(cim_setPrincipal("root"), 0);
    // Even root is refused when the class or the authorization is null: missing arguments are
    // turned down before the principal counts.
    EXPECT_EQ(cim_checkRights(nullptr, kRead, nullptr), 0);
    EXPECT_EQ(check(nullptr), 0);
    EXPECT_EQ(cim_setPrincipal("no_such_user_cimapi"), -1);
    EXPECT_EQ(check(kRead), 0) << "an unknown user must not keep the earlier principal's rights";
    // A plain refusal is no error, so none of the checks above may have left a report.
    EXPECT_EQ(cim_captureCount(), 0u);
}

TEST_F(Rights, RootIsCheckedWithoutTouchingFiles) {
    cim_setPolicyFile((dir_ / "missing").c_str());
    ASSERT_EQ(cim_setPrincipal("root"), 0);
    // Counts from here on, after the set-up. The policy path leads to no file, so a grant cannot
    // come from a policy, and the sum of the three counts shows that none was looked for by
    // opening or reading.
    fault::count();
    EXPECT_EQ(check("anything.at.all"), 1);
    EXPECT_EQ(fault::calls("open") + fault::calls("openat") + fault::calls("read"), 0);
    fault::disarm();
}

TEST_F(Rights, PrincipalBelongsToItsThread) {
    ASSERT_EQ(cim_setPrincipal("root"), 0);
    // Starts at -1, so a thread that never stored its answer is not taken for a refusal. The new
    // thread has set no principal and gets 0, while this one keeps root.
    int other = -1;
    std::thread([&] { other = check(kRead); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(check(kRead), 1);
}

TEST_F(Rights, PolicyGrantsExactItemsAndFamilies) {
    struct Case { const char *policy, *authorization; int granted; };
    // An item matches exactly, case included, or ends in ".*" and covers what lies below the dot:
    // not "vellmar.admin" itself, nor "vellmar.administrator". A star elsewhere, as in
    // "vellmar.*.read" or "vellmar.admin*", covers nothing. Blanks, tabs, a carriage return and a
    // leading UTF-8 byte order mark are skipped, "#" comments out the rest of its line, and
    // several lines for one user add up.
    const Case cases[] = {
        {"nobody: vellmar.admin.usermgr.read\n", kRead, 1},
        {"nobody: vellmar.admin.usermgr.read\n", "vellmar.admin.usermgr.manage", 0},
        {"nobody: vellmar.admin.usermgr.read\n", "vellmar.admin.usermgr.rea", 0},
        {"nobody: vellmar.admin.*\n", kRead, 1},
        {"nobody: vellmar.admin.*\n", "vellmar.admin", 0},
        {"nobody: vellmar.admin.*\n", "vellmar.administrator", 0},
        {"nobody: vellmar.*.read\n", kRead, 0},
        {"nobody: vellmar.admin*\n", kRead, 0},
        {"nobody: *\n", kRead, 1},
        {"nobody: VELLMAR.ADMIN.USERMGR.READ\n", kRead, 0},
        {"Nobody: *\nnobodyx: *\nroot: *\n", kRead, 0},
        {"  nobody :  other.auth ,\tvellmar.admin.usermgr.read  \r\n", kRead, 1},
        {"nobody: other.auth\nnobody: vellmar.admin.usermgr.read\n", kRead, 1},
        {"nobody: vellmar.admin.usermgr.read", kRead, 1},
        {"# nobody: *\n\n   \n\t# x\n", kRead, 0},
        {"nobody: vellmar.admin.usermgr.read # granted for the audit\n", kRead, 1},
        {"nobody: other.auth # vellmar.admin.usermgr.read\n", kRead, 0},
        {"\xEF\xBB\xBFnobody: *\n", kRead, 1},
        {"", kRead, 0},
    };
    ASSERT_EQ(cim_setPrincipal("nobody"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.policy << " / " << c.authorization);
        // The same file is rewritten for each case within moments, so this loop also relies on a
        // change being seen by the very next check.
        writeFile(policy_, c.policy);
        EXPECT_EQ(check(c.authorization), c.granted);
    }
    // The odd but well-formed lines, such as a star in the middle, grant nothing and are not
    // reported either; the next test covers lines that are.
    EXPECT_EQ(cim_captureCount(), 0u);
}

TEST_F(Rights, MalformedLineIsReportedAndIgnored) {
    // Several of these contain a "*" that would grant the right if only the bad part were skipped,
    // so a line counts as a whole or not at all. The last case needs its length given, since a
    // string made from the literal alone would end at the zero byte; nine characters, the zero and
    // "x" make 11.
    const std::string cases[] = {
        "nobody *",
        ": *",
        "   : vellmar.admin.usermgr.read",
        "no body: *",
        "nobody: vellmar admin.usermgr.read, *",
        "nobody: other.auth,, *",
        "nobody: *,",
        "nobody: , *",
        "nobody:",
        std::string("nobody: *\0x", 11),
    };
    ASSERT_EQ(cim_setPrincipal("nobody"), 0);
    // The comment line written first makes the malformed line the second, hence ":2:".
    const std::vector<wbemtest::Entry> report = {
        wbemtest::errorEntry("cim_checkRights", policy_ + ":2: malformed policy line")};
    for (const auto &line : cases) {
        SCOPED_TRACE(line);
        writeFile(policy_, "# policy\n" + line + "\nnobody: next.line\n");
        cim_captureStart();
        EXPECT_EQ(check(kRead), 0);
        EXPECT_EQ(wbemtest::captured(), report);
        // A new capture drops the first report, so finding the same one again shows that each
        // check reports the line anew. The right on the third line is still granted: a malformed
        // line does not spoil those after it.
        cim_captureStart();
        EXPECT_EQ(check("next.line"), 1);
        EXPECT_EQ(wbemtest::captured(), report);
    }
}

TEST_F(Rights, UnreadablePolicyGrantsNothing) {
    const std::string fifo = dir_ / "fifo", directory = dir_ / "dir", big = dir_ / "big", good = dir_ / "good";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    // The grant takes 10 bytes and the filler 1,048,576, so the file is just over 1 MiB. The grant
    // comes first, so a reader that stopped at the limit and used what it had would wrongly grant
    // the right.
    writeFile(big, "nobody: *\n" + std::string((1 << 20), '#'));
    writeFile(good, "nobody: *\n");
    const std::string tooLong = "/" + std::string(PATH_MAX + 10, 'p');

    struct Case { const char *what; std::string path; const char *failCall; };
    const Case cases[] = {
        {"missing", dir_ / "missing", nullptr},
        {"directory", directory, nullptr},
        {"fifo (must not block)", fifo, nullptr},
        {"larger than 1 MiB", big, nullptr},
        {"path too long", tooLong, nullptr},
        {"open refused", good, "open"},
        {"read failing", good, "read"},
    };
    ASSERT_EQ(cim_setPrincipal("nobody"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cim_setPolicyFile(c.path.c_str());
        if (c.failCall) {
            // Fails the first such call with an error that fits it. The comparison goes through
            // std::string because comparing two literals would compare addresses. fired() is
            // checked so that a refusal for some other reason does not pass for this one.
            fault::Scope s(c.failCall, 1, c.failCall == std::string("open") ? EACCES : EIO);
            EXPECT_EQ(check(kRead), 0);
            EXPECT_TRUE(fault::fired());
        } else {
            EXPECT_EQ(check(kRead), 0);
        }
    }
    // The file used for the two injected failures now grants the right. This shows that the
    // refusals came from the failures, that the principal was in order, and that a failed read is
    // not remembered.
    cim_setPolicyFile(good.c_str());
    EXPECT_EQ(check(kRead), 1);
}

// Whoever may write the policy, or a directory on the way to it, could grant
// themselves everything: such a policy grants nothing and says why, once.
TEST_F(Rights, PolicyOnlyRootCouldWriteIsBelieved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
    const std::string d = dir_.path();
    for (const char *sub : {"open", "sticky", "sticky/rootdir", "sticky/userdir", "userdir"}) {
        // "open" may be written by anyone, "sticky" too but with the bit that keeps users from
        // removing or renaming each other's entries, and the rest by their owner alone. A parent
        // stands before its subdirectories in the list.
        const mode_t mode = std::string(sub) == "open" ? 0777 : std::string(sub) == "sticky" ? 01777 : 0755;
        wbemtest::makeDir(d + "/" + sub, mode);
    }
    ASSERT_EQ(chown((d + "/sticky/userdir").c_str(), wbemtest::kNobody, wbemtest::kNobody), 0);
    ASSERT_EQ(chown((d + "/userdir").c_str(), wbemtest::kNobody, wbemtest::kNobody), 0);
    const char *grant = "nobody: *\n";
    // The files start with the same grant and the same mode 0644; the calls below then change one
    // property of some of them. A refusal is thus due to owner, mode or place and not to the
    // content.
    for (const char *at : {"open/policy", "sticky/policy", "sticky/rootdir/policy", "sticky/userdir/policy",
                           "userdir/policy", "root-0600", "group-writable", "world-writable", "users"}) {
        ASSERT_TRUE(writeFile(d + "/" + at, grant, 0644)) << at;
    }
    ASSERT_EQ(chmod((d + "/root-0600").c_str(), 0600), 0);
    ASSERT_EQ(chmod((d + "/group-writable").c_str(), 0664), 0);
    ASSERT_EQ(chmod((d + "/world-writable").c_str(), 0646), 0);
    ASSERT_EQ(chown((d + "/users").c_str(), wbemtest::kNobody, wbemtest::kNobody), 0);
    // Links are judged by where they lie and by where they lead. "link-into-open" lies well but
    // leads into a directory open to others, while "sticky/link" leads to an accepted file but
    // lies where others may write. A relative target is followed from the link's own directory.
    for (const auto &[link, target] : std::vector<std::pair<const char *, std::string>>{
             {"link-good", d + "/root-0600"},
             {"link-relative", "sticky/rootdir/policy"},
             {"link-into-open", d + "/open/policy"},
             {"link-to-users", "users"},
             {"sticky/link", d + "/root-0600"},
             {"rootdir-link", "sticky/rootdir"},
         })
        ASSERT_EQ(symlink(target.c_str(), (d + "/" + link).c_str()), 0) << link;

    struct Case { const char *path; const char *why; }; // why: null when believed
    // Each reason starts with the part of the path that is at fault, relative to the scratch
    // directory, which the checks below put in front. For a link that can be the target:
    // "link-to-users" is refused over "/users". A directory of root's inside the sticky one is
    // accepted, a file directly in it is not.
    const Case cases[] = {
        {"root-0600", nullptr},
        {"sticky/rootdir/policy", nullptr},
        {"link-good", nullptr},
        {"link-relative", nullptr},
        {"rootdir-link/policy", nullptr},
        {"./sticky/../root-0600", nullptr},
        {"group-writable", "/group-writable may be written by group or others"},
        {"world-writable", "/world-writable may be written by group or others"},
        {"users", "/users belongs to neither root nor the running user"},
        {"link-to-users", "/users belongs to neither root nor the running user"},
        {"open/policy", "/open may be written by group or others"},
        {"link-into-open", "/open may be written by group or others"},
        {"userdir/policy", "/userdir belongs to neither root nor the running user"},
        {"sticky/policy", "/sticky/policy lies in a directory others may write, and is not a directory of root's "
                          "or the running user's"},
        {"sticky/link", "/sticky/link lies in a directory others may write, and is not a directory of root's "
                        "or the running user's"},
        {"sticky/userdir/policy", "/sticky/userdir lies in a directory others may write, and is not a directory of "
                                  "root's or the running user's"},
    };
    ASSERT_EQ(cim_setPrincipal("nobody"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = d + "/" + c.path;
        // Filled beforehand, so the check below shows that an accepted file leaves an empty reason
        // and not the old content.
        char why[PATH_MAX + 128] = "unset";
        EXPECT_EQ(cim_checkTrustedFile(path.c_str(), why, sizeof why), c.why ? -1 : 0);
        EXPECT_EQ(why, c.why ? d + c.why : "");
        cim_setPolicyFile(path.c_str());
        cim_captureStart();
        EXPECT_EQ(check(kRead), c.why ? 0 : 1);
        std::vector<wbemtest::Entry> report;
        if (c.why) {
            // The message names the policy as it was set and then the reason, which may name
            // another file or directory. Comparing the whole capture also shows that there was one
            // report and no more.
            report.push_back(wbemtest::errorEntry("cim_checkRights", path + ": ignored, it grants nothing: " + d + c.why));
        }
        EXPECT_EQ(wbemtest::captured(), report);
    }
    // A file missing from trusted directories grants nothing and is no news.
    EXPECT_EQ(cim_checkTrustedFile((d + "/sticky/rootdir/none").c_str(), nullptr, 0), 1);

    // A process of nobody's own may believe nobody's files: they grant no
    // more than nobody could do anyway.
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    // Giving up root cannot be undone, so it happens in a child process and the parent goes on as
    // root.
    wbemtest::inForkedChild(wbemtest::dropToNobody, [&] {
        ASSERT_EQ(mkdir((d + "/sticky/mine").c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(d + "/sticky/mine/policy", grant, 0644));
        // The last two were refused above, when root was running. The running user is now nobody,
        // so the same owner is acceptable.
        for (const char *path : {"/sticky/mine/policy", "/users", "/userdir/policy"})
            EXPECT_EQ(cim_checkTrustedFile((d + path).c_str(), nullptr, 0), 0) << path;
        char why[PATH_MAX + 128];
        // Changing the user does not help a directory that others may write: the policy in it is
        // still refused.
        EXPECT_EQ(cim_checkTrustedFile((d + "/open/policy").c_str(), why, sizeof why), -1);
        EXPECT_EQ(why, d + "/open may be written by group or others");
    }, "cannot become nobody");
}

// A grant "under" directories reaches what lies below one of them, as the
// path is written and where it leads; ".." and links climb out of none.
TEST_F(Rights, ScopedGrantReachesOnlyBelowItsDirectories) {
    const std::string d = dir_.path();
    // "homeX" begins with the text of "home" but is a sibling, so it catches a comparison by
    // prefix that ignores where a name ends.
    for (const char *sub : {"/home", "/home/joe", "/etc", "/etc/ssl", "/srv", "/srv/home", "/srv/home/ann", "/homeX"})
        wbemtest::makeDir(d + sub, 0755);
    // Three links: one inside a scope leads out of it, one beside it leads to a scope and is used
    // as one, and one leads to nothing.
    ASSERT_EQ(symlink((d + "/etc").c_str(), (d + "/home/link").c_str()), 0);
    ASSERT_EQ(symlink((d + "/home").c_str(), (d + "/homelink").c_str()), 0);
    ASSERT_EQ(symlink((d + "/nowhere").c_str(), (d + "/home/dangling").c_str()), 0);
    // Two lines give the manage right three scopes, one of them written with a double and a
    // trailing slash. The read right has no scope, so it serves as the contrast below.
    writeFile(policy_, "nobody: vellmar.admin.usermgr.manage under " + d + "/home " + d + "//srv/home/\n"
                       "nobody: vellmar.admin.usermgr.manage under " + d + "/homelink\n"
                       "nobody: vellmar.admin.usermgr.read\n");
    // The scopes as they are reported: in the order of the policy, joined by blanks, with the
    // extra slashes gone.
    const std::string manage = "vellmar.admin.usermgr.manage", scopes = d + "/home " + d + "/srv/home " + d + "/homelink";
    const std::string outside = " lies outside every scope of nobody's " + manage + " (under " + scopes + ")";
    struct Case { std::string path; int granted; std::string why; };
    // A path that does not exist yet can be granted, as "home/new/deeper" shows. The scope itself
    // is not below itself, so "/home" is refused. "/home/link/ssl" is inside as written but leads
    // to "/etc/ssl", and the reason names both. A path with ".." or one that is relative is
    // refused before it is followed.
    const Case cases[] = {
        {d + "/home/joe", 1, ""},
        {d + "/home/new/deeper", 1, ""},
        {d + "//home/./joe/", 1, ""},
        {d + "/srv/home/ann", 1, ""},
        {d + "/homelink/joe", 1, ""},
        {d + "/home", 0, d + "/home" + outside},
        {d + "/homeX/joe", 0, d + "/homeX/joe" + outside},
        {d + "/etc/ssl", 0, d + "/etc/ssl" + outside},
        {d + "/home/link/ssl", 0, d + "/home/link/ssl leads to " + d + "/etc/ssl, outside every scope of nobody's " +
                                      manage + " (under " + scopes + ")"},
        {d + "/home/dangling/x", 0, d + "/home/dangling/x cannot be followed to where it leads (No such file or "
                                        "directory), which every scope of nobody's " + manage + " needs (under " +
                                        scopes + ")"},
        {d + "/home/../etc", 0, d + "/home/../etc is not an absolute path free of \"..\", which every scope of "
                                    "nobody's " + manage + " needs (under " + scopes + ")"},
        {"home/joe", 0, "home/joe is not an absolute path free of \"..\", which every scope of nobody's " + manage +
                            " needs (under " + scopes + ")"},
    };
    ASSERT_EQ(cim_setPrincipal("nobody"), 0);
    EXPECT_EQ(check(manage.c_str()), 1) << "a scoped grant is a grant";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Larger than one path because a reason can quote the path, its target and the list of
        // scopes.
        char why[2 * PATH_MAX] = "unset";
        EXPECT_EQ(cim_checkRightsAt("Vellmar_UserHomeDirectory", manage.c_str(), c.path.c_str(), why, sizeof why),
                  c.granted);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(cim_checkRightsAt("Vellmar_UserHomeDirectory", kRead, c.path.c_str(), nullptr, 0), 1)
            << "an unscoped grant applies everywhere";
    }
    char listed[PATH_MAX] = "";
    // The result tells three cases apart: 2 for a right held within scopes, which are then listed,
    // 1 for one held everywhere and 0 for one not held. Root below gets 1, whatever the policy
    // limits.
    EXPECT_EQ(cim_rightsScopes("Vellmar_UserHomeDirectory", manage.c_str(), listed, sizeof listed), 2);
    EXPECT_EQ(listed, scopes);
    EXPECT_EQ(cim_rightsScopes("Vellmar_UserHomeDirectory", kRead, listed, sizeof listed), 1);
    EXPECT_EQ(cim_rightsScopes("Vellmar_UserHomeDirectory", "other.auth", listed, sizeof listed), 0);
    char why[PATH_MAX] = "";
    EXPECT_EQ(cim_checkRightsAt("Vellmar_UserHomeDirectory", "other.auth", "/home/joe", why, sizeof why), 0);
    // A right not held at all has a reason of its own that mentions no scopes, unlike a right held
    // elsewhere.
    EXPECT_STREQ(why, "nobody lacks other.auth");
    EXPECT_EQ(cim_captureCount(), 0u);

    // Lines add up: an unscoped line of the same right reaches everywhere.
    writeFile(policy_, "nobody: vellmar.admin.* under /home\nnobody: vellmar.admin.usermgr.manage\n");
    // "/etc/ssl" is outside "/home", so the first line alone would refuse it; the second line
    // names no directory and grants it.
    EXPECT_EQ(cim_checkRightsAt("Vellmar_UserHomeDirectory", manage.c_str(), "/etc/ssl", nullptr, 0), 1);
    ASSERT_EQ(cim_setPrincipal("root"), 0);
    EXPECT_EQ(cim_rightsScopes("Vellmar_UserHomeDirectory", manage.c_str(), nullptr, 0), 1);
}

TEST_F(Rights, ScopeThatIsNoAbsoluteDirectoryIsMalformed) {
    ASSERT_EQ(cim_setPrincipal("nobody"), 0);
    // In turn: no directory, a relative one, one with "..", no item, a comma before "under", and a
    // comma between directories, which are separated by blanks. The line is dropped as a whole: a
    // bad scope must not leave its "*" behind as a grant without limits.
    for (const char *line : {"nobody: * under", "nobody: * under home", "nobody: * under /home/../etc",
                             "nobody: under /home", "nobody: *, under /home", "nobody: * under /home, /srv"}) {
        SCOPED_TRACE(line);
        writeFile(policy_, std::string(line) + "\n");
        cim_captureStart();
        EXPECT_EQ(check(kRead), 0);
        EXPECT_EQ(wbemtest::captured(), std::vector<wbemtest::Entry>{wbemtest::errorEntry(
                                            "cim_checkRights", policy_ + ":1: malformed policy line")});
    }
    // "under" is a word of its own: glued to an item it is no scope.
    writeFile(policy_, "nobody: vellmar.admin.usermgr.readunder /home\n");
    EXPECT_EQ(check(kRead), 0);
}

TEST_F(Rights, PolicyIsReadOnEachCheckAndMayBeALink) {
    const std::string link = dir_ / "policy.link";
    ASSERT_EQ(symlink(policy_.c_str(), link.c_str()), 0);
    cim_setPolicyFile(link.c_str());
    ASSERT_EQ(cim_setPrincipal("nobody"), 0);
    writeFile(policy_, "nobody: vellmar.admin.*\n");
    // The policy is then rewritten under the same name, with no new call to cim_setPolicyFile. The
    // next check, which comes through the link, must already follow the new text.
    EXPECT_EQ(check(kRead), 1);
    writeFile(policy_, "nobody: vellmar.admin.usermgr.manage\n");
    EXPECT_EQ(check(kRead), 0);
}

// A policy left alone for a while is walked to and read once a thread, then
// taken from the thread's copy while the file stands unchanged at its name;
// a file written in its place, or changed where it is, is read again.
TEST_F(Rights, SettledPolicyIsReadOnceAThreadUntilItChanges) {
    ASSERT_EQ(cim_setPrincipal("nobody"), 0);
    writeFile(policy_, "nobody: vellmar.admin.*\n");
    // Moves the modification time a minute back. That alone does not make the file look settled,
    // because utimensat sets the change time to the present; hence the wait below.
    timespec old{std::time(nullptr) - 60, 0};
    const timespec times[2] = {old, old};
    ASSERT_EQ(utimensat(AT_FDCWD, policy_.c_str(), times, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100)); // the change time, which utimensat set, settles
    // Reads the file and fills this thread's copy. Counting begins after it, so the next check has
    // to answer without opening anything.
    EXPECT_EQ(check(kRead), 1);
    fault::count();
    EXPECT_EQ(check(kRead), 1);
    EXPECT_EQ(fault::calls("openat") + fault::calls("open"), 0) << "an unchanged policy was read again";
    const std::string replacement = dir_ / "policy.new";
    writeFile(replacement, "nobody: vellmar.admin.usermgr.manage\n");
    // The rename puts another file at the same name in one step, so the thread's copy no longer
    // stands for what is there. The new policy grants manage only, which turns the answer for read
    // to 0.
    ASSERT_EQ(rename(replacement.c_str(), policy_.c_str()), 0);
    EXPECT_EQ(check(kRead), 0) << "a file put in its place";
    // The temporary stream is closed at the end of this statement, so the added line is in the
    // file before the check below. Together the two lines now grant both rights.
    std::ofstream(policy_, std::ios::app) << "nobody: vellmar.admin.usermgr.read\n";
    EXPECT_EQ(check(kRead), 1) << "a change where it is";
    fault::disarm();
}

// Inside a request the policy is looked at by its first check alone: the
// request's other checks agree with it, and the next request sees a change.
// On a thread of its own, which ends with its requests.
TEST_F(Rights, PolicyIsLookedAtOnceARequest) {
    writeFile(policy_, "nobody: vellmar.admin.*\n");
    timespec old{std::time(nullptr) - 60, 0};
    const timespec times[2] = {old, old};
    ASSERT_EQ(utimensat(AT_FDCWD, policy_.c_str(), times, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100)); // the change time settles
    std::thread([this] {
        // The principal belongs to a thread, so it has to be set in here. A failed ASSERT leaves
        // only this lambda, and join still returns.
        ASSERT_EQ(cim_setPrincipal("nobody"), 0);
        // Comes before the request so that the thread already holds a copy. The request then needs
        // one look at the file to confirm it and no read.
        EXPECT_EQ(check(kRead), 1);
        cim_beginRequest();
        fault::count();
        EXPECT_EQ(check(kRead), 1);
        EXPECT_EQ(check(kManage), 1);
        // Two checks of different rights cost a single stat between them: the second relies on
        // what the first one found.
        EXPECT_EQ(fault::calls("stat"), 1) << "looked at more than once";
        EXPECT_EQ(fault::calls("openat") + fault::calls("open"), 0) << "an unchanged policy was read again";
        const std::string replacement = dir_ / "policy.new";
        writeFile(replacement, "nobody: vellmar.admin.usermgr.manage\n");
        ASSERT_EQ(rename(replacement.c_str(), policy_.c_str()), 0);
        // The file at that name now grants manage only, but the request has already looked and
        // keeps the earlier policy to its end.
        EXPECT_EQ(check(kRead), 1) << "the request's own checks disagree";
        cim_beginRequest();
        // The new request looks again, finds the replaced file and reads it, so read is now
        // refused and manage still granted.
        EXPECT_EQ(check(kRead), 0) << "the next request missed the change";
        EXPECT_EQ(check(kManage), 1);
        fault::disarm();
    }).join();
}

} // namespace
