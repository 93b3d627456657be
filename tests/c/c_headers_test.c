/* Every public header, compiled as C, and calls into the library from C. */
#include <stdio.h>
#include <string.h>

#include "velq/board.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/mtd.h"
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

    if (failures == 0) puts("C headers: all checks passed");
    {
        FIS_ENTRY entry;
        unsigned char raw[FIS_ENTRY_SIZE];
        memset(&entry, 0, sizeof entry);
        entry.ulFlashBase = 0xFFE00000u;
        VELQFISEntryEncode(&entry, raw);
        CHECK(raw[16] == 0xFF && raw[17] == 0xE0 && raw[19] == 0x00);
        CHECK(MTD_MODIFY_FIS_ENTRY == 0x801C4D17ul);
        CHECK(sizeof(FIS_ENTRY) == 256 && sizeof(FIS_ENTRY_UPDATE) == 28);
    }
    return failures == 0 ? 0 : 1;
}
