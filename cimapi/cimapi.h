/*
 * cimapi.h: the CIM interface library shared by the object manager and the
 * providers it loads. Records, properties, exceptions, the authorization
 * check, the debug trace and the persistent log. Every call is thread-safe.
 *
 * The first group of calls is what a provider may use; the second group is
 * the object manager's own (settings, per-thread principal, record access),
 * and the third lets the object manager and tests see what a request wrote.
 */
#ifndef CIMAPI_H
#define CIMAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CIMAPI_EXPORT __attribute__((visibility("default")))
#define CIMAPI_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define CIMAPI_EXPORT
#define CIMAPI_PRINTF(f, a)
#endif

/* Property type codes. */
enum { CIM_TYPE_STRING = 8, CIM_TYPE_BOOLEAN = 9 };

typedef struct CCIMInstance CCIMInstance;

/*
 * Each record holds its texts in the same allocation as itself. A caller may
 * write into a record's text or point the field at a text of its own from
 * malloc, which the record then frees; it never frees the record's own texts.
 * Lists hold each property through a node inside the property, so a property
 * belongs to at most one instance or object path.
 */
typedef struct CCIMProperty {
    char *mName;
    int mPropertyType;
    char *mValue; /* may be NULL: a property without a value */
    /* the library's own fields */
    int mKeyProperty;
    CCIMInstance *mEmbeddedInstance;
} CCIMProperty;

typedef struct CCIMPropertyList {
    CCIMProperty *mDataObject; /* may be NULL */
    struct CCIMPropertyList *mNext; /* NULL at the end */
} CCIMPropertyList;

typedef struct CCIMObjectPath {
    char *mName; /* class name */
    char *mNameSpace; /* may be NULL */
    CCIMPropertyList *mKeyProperties;
} CCIMObjectPath;

struct CCIMInstance {
    char *mName; /* class name */
    /* the library's own fields */
    CCIMPropertyList *mProperties;
    CCIMPropertyList *mLast;
};

typedef struct CCIMException CCIMException;

/* ---- calls a provider makes ------------------------------------------ */

/*
 * Nonzero when the calling thread's principal holds the authorization,
 * everywhere or under some directories (see cim_checkRightsAt).
 */
CIMAPI_EXPORT int cim_checkRights(const char *className, const char *authorization, void *reserved);
CIMAPI_EXPORT CCIMInstance *cim_createInstance(const char *className);
/* A new property holding its own copies of the texts; value may be NULL. */
CIMAPI_EXPORT CCIMProperty *cim_createProperty(const char *name, int type, const char *value,
                                               CCIMInstance *embedded, int isKey);
/*
 * Nonzero: the instance owns the property now. Zero: the caller still does
 * (also when an instance or object path owns the property already).
 */
CIMAPI_EXPORT int cim_addProperty(CCIMInstance *instance, CCIMProperty *property);
/* An independent copy of the first property of that name (case-insensitive), or NULL. */
CIMAPI_EXPORT CCIMProperty *cim_getProperty(CCIMInstance *instance, const char *name);
CIMAPI_EXPORT void cim_freeProperty(CCIMProperty *property);
CIMAPI_EXPORT void cim_freeInstance(CCIMInstance *instance);
CIMAPI_EXPORT void cim_freeCIMException(CCIMException *exception);
/* The message's text in the domain's catalogue, or the message itself. */
CIMAPI_EXPORT const char *cim_getErrorText(const char *domain, const char *message);
CIMAPI_EXPORT CCIMException *cim_createException(int code, const char *text, const char *function);
CIMAPI_EXPORT void cim_logDebug(const char *function, const char *format, ...) CIMAPI_PRINTF(2, 3);
CIMAPI_EXPORT void cimom_logDebug(const char *function, const char *message);
CIMAPI_EXPORT void cim_logError(const char *function, const char *message);
CIMAPI_EXPORT void cim_writeLog(const char *domain, const char *source, int category, int severity,
                                int reserved1, const char *summary, int reserved2,
                                const char *detailFormat, ...) CIMAPI_PRINTF(8, 9);

/*
 * What a request did with objects of a tree it walked, so that the object
 * manager can count from the request's own walk instead of walking the tree
 * again: `count` objects of one type (the S_IFMT bits of st_mode, 0 when
 * not known) met the outcome, holding `bytes` in all (the sizes of regular
 * files). path names the object when the report is of one, and is NULL for
 * a group (such as the tally of what was made); errorNumber is the errno of
 * the call that failed, or EACCES where a rule refused the object, and 0
 * where neither applies. Nothing is traced or logged: only a capture
 * (below) keeps the report.
 */
typedef enum CIMObjectOutcome {
    CIM_OBJECTS_MADE = 1,         /* made, a file not written in full included */
    CIM_OBJECT_PASSED_OVER = 2,   /* left out as such: a symbolic link, a special file */
    CIM_OBJECT_NOT_READ = 3,      /* could not be read, or may not be */
    CIM_OBJECT_NOT_WRITTEN = 4,   /* could not be made or written in full */
    CIM_OBJECT_SET_ID_DROPPED = 5 /* copied without its set-user and set-group id bits */
} CIMObjectOutcome;

CIMAPI_EXPORT void cim_reportObjects(const char *function, CIMObjectOutcome outcome, uint32_t type,
                                     const char *path, int errorNumber, uint64_t count, uint64_t bytes);

/* ---- the object manager's calls --------------------------------------- */

CIMAPI_EXPORT int cim_getExceptionCode(const CCIMException *exception);
CIMAPI_EXPORT const char *cim_getExceptionText(const CCIMException *exception);
CIMAPI_EXPORT const char *cim_getExceptionFunction(const CCIMException *exception);

/* Object paths built by the object manager; the path owns its keys. */
CIMAPI_EXPORT CCIMObjectPath *cim_createObjectPath(const char *className, const char *nameSpace);
/* Nonzero: the path owns the property now (appended after the existing keys); zero as for cim_addProperty. */
CIMAPI_EXPORT int cim_addKey(CCIMObjectPath *path, CCIMProperty *property);
CIMAPI_EXPORT void cim_freeObjectPath(CCIMObjectPath *path);

/* The instance's properties in the order they were added. */
CIMAPI_EXPORT size_t cim_propertyCount(const CCIMInstance *instance);
CIMAPI_EXPORT const CCIMProperty *cim_propertyAt(const CCIMInstance *instance, size_t index);

/*
 * Nonzero when the calling thread's principal holds the authorization for
 * the directory at path: a grant without a scope applies everywhere, a grant
 * "under" directories to what lies below one of them, both as the path is
 * written (without "..") and where its links lead. When refused, why (if
 * given) says what was missed: "USER lacks AUTH", or the path and the scopes.
 */
CIMAPI_EXPORT int cim_checkRightsAt(const char *className, const char *authorization, const char *path,
                                    char *why, size_t whySize);
/*
 * Where the calling thread's principal holds the authorization: 0 nowhere,
 * 1 everywhere, 2 under the directories written to scopes (if given),
 * separated by spaces.
 */
CIMAPI_EXPORT int cim_rightsScopes(const char *className, const char *authorization, char *scopes, size_t size);

/*
 * The principal on whose behalf the calling thread's requests run (a user
 * name; NULL clears it). A thread without a principal holds no authorization.
 * Returns 0 when the user is known, -1 when it is not (it then holds none).
 */
CIMAPI_EXPORT int cim_setPrincipal(const char *userName);
/*
 * A request starts on the calling thread: its first check looks at the
 * policy file again, and its other checks take what that one found, so the
 * checks of one request agree and a changed policy counts from the next
 * request on. A thread that never calls it looks at the file on every check.
 */
CIMAPI_EXPORT void cim_beginRequest(void);
/*
 * The policy file that grants authorizations to users other than root. It
 * grants only while cim_checkTrustedFile trusts it; otherwise every check
 * refuses and writes one error line saying why.
 */
CIMAPI_EXPORT void cim_setPolicyFile(const char *path);
/*
 * Whether a file that grants authority may be believed: the file and every
 * directory on the way to it, symbolic links resolved, belong to root or to
 * the process's effective user, and no one else may write them; a sticky
 * directory of root's, such as /tmp, may hold a directory of theirs. 0: it
 * may; 1: it is missing (from directories that may be believed); -1: it may
 * not, or cannot be examined, and why says why (a path and what is wrong
 * with it) when a buffer is given.
 */
CIMAPI_EXPORT int cim_checkTrustedFile(const char *path, char *why, size_t whySize);
/* Debug trace: NULL turns it off, "-" writes to standard error. 0 or -1. */
CIMAPI_EXPORT int cim_setTraceFile(const char *path);
/* Persistent log file: NULL turns file logging off. 0 or -1. */
CIMAPI_EXPORT int cim_setLogFile(const char *path);

/* ---- seeing what a request wrote -------------------------------------- */

typedef enum CIMCaptureKind {
    CIM_CAPTURE_DEBUG = 1,  /* cim_logDebug, cimom_logDebug */
    CIM_CAPTURE_ERROR = 2,  /* cim_logError */
    CIM_CAPTURE_LOG = 3,    /* cim_writeLog */
    CIM_CAPTURE_OBJECTS = 4 /* cim_reportObjects */
} CIMCaptureKind;

typedef struct CIMCaptureEntry {
    CIMCaptureKind kind;
    const char *function; /* debug and error lines */
    const char *message;  /* the formatted debug line, error line or log detail */
    const char *domain;   /* log entries: text domain, source, summary, numbers */
    const char *source;
    const char *summary;
    int category, severity, reserved1, reserved2;
    int viaCimom; /* debug lines written with cimom_logDebug */
    /* object reports: function, message (the path, or NULL) and */
    CIMObjectOutcome outcome;
    uint32_t type;
    int errorNumber;
    uint64_t count, bytes;
} CIMCaptureEntry;

/*
 * Start recording what the calling thread writes to the trace, the error
 * line and the persistent log (whether or not they are turned on), and the
 * objects it reports, dropping what an earlier capture on this thread held.
 * Entries stay valid until the next cim_captureStart or cim_captureStop on
 * this thread.
 */
CIMAPI_EXPORT void cim_captureStart(void);
CIMAPI_EXPORT void cim_captureStop(void);
CIMAPI_EXPORT size_t cim_captureCount(void);
CIMAPI_EXPORT const CIMCaptureEntry *cim_captureEntry(size_t index);

/* Records of the library alive now, over all threads: a leak check. */
CIMAPI_EXPORT long cim_liveRecords(void);

#ifdef __cplusplus
}
#endif

#endif
