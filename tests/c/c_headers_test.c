/* Every public header, compiled as C, and calls into the library from C. */
#include <stdio.h>
#include <string.h>

#include "velq/errors.h"
#include "velq/eventlog.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/proc.h"
#include "velq/section.h"
#include "velq/strlist.h"
#include "velq/syslog.h"
#include "velq/unicode.h"

static int failures = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: CHECK(%s)\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

int main(void) {
    char text[] = "  \"quoted value\"  ";
    char upper[32];

    CHECK(VLIBErrSet(ERR_KEY_NOT_FOUND) == ERR_KEY_NOT_FOUND);
    CHECK(VLIBErrGet() == ERR_KEY_NOT_FOUND);
    CHECK(VLIBStrTrimSpace(text, NULL) == 12);
    CHECK(strcmp(text, "quoted value") == 0);
    CHECK(VLIBUnicodeUTF8StrUpper("stra\xc3\x9f" "e", upper, (int)sizeof upper) == 7);
    CHECK(strcmp(upper, "STRASSE") == 0);

    CHECK(VELQLogSet(4, 1, VELQ_EVENT_USER_RENAMED, NULL, NULL, NULL, NULL) == -1);
    CHECK(VELQLogGetUserName() != NULL);

    if (failures == 0) puts("C headers: all checks passed");
    return failures == 0 ? 0 : 1;
}
