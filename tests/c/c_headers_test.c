/* Every public header, compiled as C, and calls into each area of the
 * library from C. Runs in a private temporary folder used as the
 * simulation root. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velq/account.h"
#include "velq/board.h"
#include "velq/errors.h"
#include "velq/eventlog.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/mtd.h"
#include "velq/net.h"
#include "velq/netbkp.h"
#include "velq/package.h"
#include "velq/password.h"
#include "velq/proc.h"
#include "velq/section.h"
#include "velq/service.h"
#include "velq/strlist.h"
#include "velq/syslog.h"
#include "velq/unicode.h"
#include "velq/user_set.h"

/* Counted by CHECK. It decides the exit status and whether the temporary root is removed. */
static int failures = 0;

/* Reports the failing expression with its file and line and keeps going, so one run lists every
   failure. The do-while(0) makes it a single statement that is usable after an unbraced if, as in
   check_package. */
#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "%s:%d: CHECK(%s)\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                       \
        }                                                                     \
    } while (0)

/* Exits with status 2, set apart from the status 1 of failed checks, because the remaining checks
   would have no input. */
static void write_file(const char *path, const char *content) {
    FILE *fp = fopen(path, "w");
    if (fp == NULL) {
        perror(path);
        exit(2);
    }
    fputs(content, fp);
    fclose(fp);
}

static void check_key_value_and_lines(const char *root) {
    char path[512];
    char value[64];
    snprintf(path, sizeof path, "%s/settings.conf", root);
    /* The content mixes a comment line, leading blanks, spaces around '=' and a quoted value, so
       the lookups below must handle each of these. */
    write_file(path, "# comment\n  name = \"storage box\"\nport=21\n");

    /* The expected counts in this function are the text length plus one: 11-character "storage
       box" gives 12, "2121" gives 5, "admin:x:1024:" gives 14 and "50% done" gives 9. */
    CHECK(VLIBFileGetKeyValue(path, "name", value, (int)sizeof value, 0) == 12);
    CHECK(strcmp(value, "storage box") == 0);
    CHECK(VLIBFileGetKeyValue(path, "missing", value, (int)sizeof value, 0) == 0);
    CHECK(VLIBErrGet() == ERR_KEY_NOT_FOUND);
    CHECK(VLIBFileSetKeyValue(path, "port", "2121", "%s=\"%s\"\n") == 1);
    /* A NULL buffer of size 0 still reports the count, here for the value just rewritten. */
    CHECK(VLIBFileGetKeyValue(path, "port", NULL, 0, 0) == 5);
    CHECK(VLIBFileRemoveKey(path, "port") == 1);

    CHECK(VLIBFileAddLine(path, NULL, "admin:x:1024:", OP_ADD_AFTER) == 1);
    /* The uppercase prefix "ADMIN:" finds the lowercase line only because OP_CASELESS is given. */
    CHECK(VLIBFileGetLine(path, "ADMIN:", value, (int)sizeof value, OP_FIND_PREFIX | OP_CASELESS) == 14);
    CHECK(strcmp(value, "admin:x:1024:") == 0);
    CHECK(VLIBFileReplaceSubStr(path, "1024", "1025") == 1);
    CHECK(VLIBFileSetLine(path, "admin:", NULL, OP_FIND_PREFIX) == 1);

    snprintf(path, sizeof path, "%s/history.log", root);
    CHECK(VLIBFileAppendLine(path, "50% done") == 0);
    CHECK(VLIBFileGetLine(path, "50% done", value, (int)sizeof value, 0) == 9);
    VLIBFileTruncate(path);
    /* After truncation the line is gone and the lookup returns 0. */
    CHECK(VLIBFileGetLine(path, "50% done", value, (int)sizeof value, 0) == 0);
}

static void check_containers_and_sections(const char *root) {
    char path[512];
    char encoded[32];
    char decoded[32];
    PVLIB_SZLIST list = PslVLIBSzListAlloc(100);
    PVLIB_SZHASH hash = PshVLIBSzHashAlloc(0);

    /* A request of 100 entries is expected to come back with 512, and a hash of 0 slots with 31. */
    CHECK(list != NULL && list->nSize == 512);
    CHECK(hash != NULL && hash->nSlot == 31);
    /* Sorted mode puts "a" before "b" although "b" was pushed first, so "b" is at index 1. */
    VLIBSzListSort(list, VLIB_SZLIST_SORTED);
    CHECK(VLIBSzListPush(&list, "b") == 0);
    CHECK(VLIBSzListPush(&list, "a") == 0);
    CHECK(strcmp(SzVLIBSzListGet(list, 1), "b") == 0);
    CHECK(VLIBSzHashSetValue(&hash, "abc", "1") == 29);
    CHECK(strcmp(SzVLIBSzHashGetValue(hash, "abc"), "1") == 0);

    snprintf(path, sizeof path, "%s/smb.conf", root);
    write_file(path, "[global]\nworkgroup = HOME\n[public]\npath = /volume1/public\n");
    /* The hash and the list are emptied and reused, and the list switches to unsorted before the
       two sections are enumerated. */
    VLIBSzHashRemoveAll(hash);
    CHECK(VLIBFileGetSection(path, "public", &hash) == 1);
    CHECK(strcmp(SzVLIBSzHashGetValue(hash, "path"), "/volume1/public") == 0);
    VLIBSzListRemoveAll(list);
    VLIBSzListSort(list, VLIB_SZLIST_UNSORTED);
    CHECK(VLIBFileEnumSection(path, &list) == 2);

    /* "a:b;c" is 5 characters, and its encoded form is expected to take 7. Decoding must give back
       the original 5. */
    CHECK(VLIBStrEncodeColon("a:b;c", encoded, (int)sizeof encoded) == 7);
    CHECK(VLIBStrDecodeColon(encoded, decoded, (int)sizeof decoded) == 5);
    CHECK(strcmp(decoded, "a:b;c") == 0);

    VLIBSzListFree(list);
    VLIBSzHashFree(hash);
}

static void check_locks_and_processes(const char *root) {
    char path[512];
    /* The non-blocking exclusive lock must succeed at once in the fresh root, and it is released
       before VELQINFOSetKeyValue runs. */
    CHECK(ErrVLIBFileLock(LOCK_VELQINFO | VLIB_LOCK_EX | VLIB_LOCK_NB, 0) == 0);
    CHECK(ErrVLIBFileUnlock(LOCK_VELQINFO) == 0);
    CHECK(VELQINFOSetKeyValue("MTUValue", "1500") == 0);

    /* The shell's exit status 3 is expected as the return value. */
    CHECK(VLIBExecArgs("/bin/sh", "-c", "exit 3", NULL, NULL) == 3);
    snprintf(path, sizeof path, "%s/daemon.pid", root);
    write_file(path, "not a number\n");
    /* A pid file without a number reads as 0 and counts as not alive. */
    CHECK(VLIBPidFileRead(path) == 0);
    CHECK(!BlVLIBPidFileAlive(path));
    CHECK(VLIBSysRemove(path) == 0);
}

static void check_unicode(void) {
    char upper[32];
    int index = -1;
    /* "straße" is 7 bytes, and ß becomes "SS", so the uppercase result "STRASSE" is also 7. */
    CHECK(VLIBUnicodeUTF8StrUpper("stra\xc3\x9f"
                                  "e",
                                  upper, (int)sizeof upper) == 7);
    CHECK(strcmp(upper, "STRASSE") == 0);
    CHECK(VLIBUnicodeOpenCollator() == 1);
    CHECK(VLIBUnicodeUTF8StrCaseCmp("stra\xc3\x9f"
                                    "e",
                                    "STRASSE") == 0);
    CHECK(VLIBUnicodeCloseCollator() == 1);
    /* A two-byte and a four-byte sequence count as 2 characters. */
    CHECK(VLIBUnicodeUTF8StrCountChar("\xc3\xa9\xf0\x9f\x98\x80") == 2);
    /* Code page 1 maps the two-byte é to the single byte 0x82. */
    CHECK(VLIBUnicodeStrUTF8ToCP(1, "\xc3\xa9", upper, (int)sizeof upper) == 1);
    CHECK((unsigned char)upper[0] == 0x82);
    CHECK(VLIBUnicodeCodepageGet(VLIB_CODEPAGE_SMB, &index) == -1); /* no key set */
}

static void check_passwords(void) {
    char nt[33];
    unsigned char lm[16];
    VELQUSERSET entry = {1, NULL, "carol", "password", NULL, 0, NULL};
    PVLIB_SZHASH set = PshVLIBSzHashAlloc(1024);
    CHECK(SDKINTPwdEncrypt("password", nt) == 0);
    CHECK(strcmp(nt, "8846F7EAEE8FB117AD06BDD830B7586C") == 0);
    /* A 15-byte buffer is refused with ERR_BUF_TOO_SMALL. */
    CHECK(VELQPwdLMHash("password", lm, 15) == -1 && VLIBErrGet() == ERR_BUF_TOO_SMALL);
    CHECK(IsPasswdMD5Encrypt(SDKIPasswdCrypt(entry.szPasswd, "abcdefgh")) == 1);
    /* No Windows password file on this appliance. */
    CHECK(SDKISetReWriteSmbPasswd(set, set, set, set) == -1 && VLIBErrGet() == ERR_OPEN_FAILED);
    /* A request needs its failed-name list, and kind 1. */
    CHECK(VELQUserSetLocal(&entry, 1, NULL) == -1 && VLIBErrGet() == ERR_BAD_PARAMETERS);
    /* Kind 2 is refused. */
    CHECK(VELQUserSet(2, &entry, 1) == -1);
    CHECK(USERSET_NAME_CONFLICT == -5);
    VLIBSzHashFree(set);
}

static void check_network_backup(void) {
    char scrambled[NETBKP_SCRAMBLED_SIZE];
    char plain[NETBKP_PASSWD_MAX + 1];
    char crypted[NETBKP_CRYPT_SIZE];
    /* The scrambled form must carry no colon even though the plain text has one, and decrypting
       returns the 7 original characters. */
    CHECK(VELQStrCrypt("back:up", scrambled, (int)sizeof scrambled) > 0 && strchr(scrambled, ':') == NULL);
    CHECK(VELQStrDecrypt(scrambled, plain, (int)sizeof plain) == 7 && strcmp(plain, "back:up") == 0);
    CHECK(VELQNetBkpCryptPass("secret", crypted, (int)sizeof crypted) == 0 && strlen(crypted) == 13);
    /* An ordinary user is no server account: nothing to do. */
    CHECK(ZavUdarurAuthUserSet("carol", "dave", "pw") == 0);
    CHECK(VELQZavUdarurSetServerPasswd(NULL, "rsync", NULL, NETBKP_OP_ADD) == -1);
}

static void check_event_log(void) {
    FILE *out = tmpfile();
    /* Kind 4 is refused. */
    CHECK(VELQLogSet(4, 1, VELQ_EVENT_USER_RENAMED, NULL, NULL, NULL, NULL) == -1);
    CHECK(VELQLogGetUserName() != NULL);
    CHECK(VELQLogWrite("/tmp/c.log", 1, VELQ_EVENT_USER_RENAMED, "a", "b", " ", " ") == 0);
    CHECK(out != NULL && VELQLogRenderFile(out, "enu", "/tmp/c.log") == 1);
    if (out != NULL) fclose(out);
}

static void check_accounts(const char *root) {
    char path[512];
    int needed = 0;
    /* The user lookup is first called with a NULL buffer to learn the size it needs in needed,
       then called again with that size. The check at 696 makes sure the 32 pointers are large
       enough. */
    void *record[32]; /* pointer-aligned */
    PVLIB_GROUP entry;
    snprintf(path, sizeof path, "%s/etc/passwd", root);
    write_file(path, "root:x:0:0:root:/root:/bin/sh\nalice:x:1026:100:A;,B:/:/bin/csh\n");
    snprintf(path, sizeof path, "%s/etc/shadow", root);
    write_file(path, "root:*:1:0:99999:7:::\nalice:h:1:0:99999:7::30:\n");
    snprintf(path, sizeof path, "%s/etc/group", root);
    write_file(path, "root:x:0:\nstaff:x:500:nobody,alice,nobody:2:D:7\n");

    CHECK(BlVLIBIsGroupName("staff") == 1 && BlVLIBIsGroupName("-x") == 0);
    /* The uppercase name "ALICE" is expected to find "alice". */
    CHECK(VELQUserGet(1, 1, "ALICE", NULL, 0, &needed) == 0);
    CHECK(needed > 0 && (size_t)needed <= sizeof record);
    CHECK(VELQUserGet(1, 1, "ALICE", (PVELQUSER)(void *)record, needed, &needed) == 1);
    /* The stored description "A;,B" is expected to come back as "A:B". The expiry 30 comes from
       the eighth shadow field. */
    CHECK(strcmp(((PVELQUSER)(void *)record)->szDesc, "A:B") == 0);
    CHECK(((PVELQUSER)(void *)record)->iExpire == 30);
    CHECK(VELQGroupGet(1, 1, "staff", (PVELQGROUP)(void *)record, (int)sizeof record, &needed) == 1);
    /* The member list "nobody,alice,nobody" is expected to start with alice. */
    CHECK(strcmp(((PVELQGROUP)(void *)record)->rgszMember[0], "alice") == 0);
    entry = PgrpVLIBGetLocalGrGid(500);
    /* The fields after the group's members, "2:D:7", are expected as gr_type, gr_defname and
       gr_attr. */
    CHECK(entry != NULL && entry->gr_type == 2 && strcmp(entry->gr_defname, "D") == 0 && entry->gr_attr == 7);
}

static void check_services_and_net(void) {
    VELQETHINFO info;
    VELQDOWNLOADINFO download;
    CHECK(VELQServiceAllStopStart(3) == 0);
    CHECK(VELQNetService(0, VELQ_SERVICE_STOP) == -1 && VLIBErrGet() == ERR_BAD_PARAMETERS);
    CHECK(VELQNetIServiceRunFlag("runftpd") == -1);
    CHECK(VELQDownloadInfoGet(&download) == 0 && !download.fEnabled);
    CHECK(VELQNetGetEthInfo(NULL) == -1);
    memset(&info, 0, sizeof info);
    CHECK(VELQNetGetEthInfo(&info) == 0 && info.speed == 1000 && info.mtu == 1500);
}

/* A package folder on an appliance without an update key: accepted
 * unsigned; a link in place of an image refused with the run's status. */
static void check_package(const char *root) {
    char folder[600];
    char path[700];
    char reason[256];
    char *argv[] = {"velq-update-check", NULL};
    snprintf(folder, sizeof folder, "%s/volume1", root);
    mkdir(folder, 0755);
    /* The second mkdir only succeeds because volume1 was made first. */
    snprintf(folder, sizeof folder, "%s/volume1/upd@te", root);
    mkdir(folder, 0755);
    snprintf(path, sizeof path, "%s/VERSION", folder);
    write_file(path, "majorversion=\"2\"\n");
    CHECK(VLIBPackageCheck(folder, reason, (int)sizeof reason) == VLIB_PACKAGE_UNSIGNED);
    CHECK(strstr(reason, "not signed") != NULL);
    snprintf(path, sizeof path, "%s/zImage", folder);
    /* A failed symlink counts as a failure, because the refusal checks that follow rely on the
       link. */
    if (symlink("/etc/passwd", path) != 0) CHECK(0);
    CHECK(VLIBPackageCheck(folder, reason, (int)sizeof reason) == VLIB_PACKAGE_REFUSED);
    /* Pins the refusal status at 25, the status that the watch view's judgement treats as an image
       that reached the flash other than signed. */
    CHECK(VLIB_PACKAGE_REFUSED == 25 && strstr(reason, "\"zImage\" is a link") != NULL);
    CHECK(VLIBPackageCheckAndRun(folder, argv, reason, (int)sizeof reason) == VLIB_PACKAGE_REFUSED);
    CHECK(VLIBPackageCheck(NULL, NULL, 0) == VLIB_PACKAGE_REFUSED);
}

int main(void) {
    char root[] = "/tmp/velq-c-test-XXXXXX";
    char conf[600];
    char command[700];
    /* mkdtemp replaces the XXXXXX in place, so root must be a writable array. Exit status 2 marks
       a setup failure. */
    if (mkdtemp(root) == NULL) return 2;
    /* Exported before any library call, so that the calls below run against the temporary root. */
    setenv("VELQ_ROOT", root, 1);
    /* The appliance folders the calls below rely on. */
    snprintf(conf, sizeof conf, "%s/etc", root);
    mkdir(conf, 0755);
    snprintf(conf, sizeof conf, "%s/tmp", root);
    /* Mode 01777 makes tmp world-writable with the sticky bit. */
    mkdir(conf, 01777);
    snprintf(conf, sizeof conf, "%s/bin", root);
    mkdir(conf, 0755);
    snprintf(conf, sizeof conf, "%s/bin/sh", root);
    if (symlink("/bin/sh", conf) != 0) return 2;
    VELQSysLog(LOG_ERR, "%s(%d) C caller logs through the sink", "c_headers_test", __LINE__);

    check_key_value_and_lines(root);
    check_containers_and_sections(root);
    check_locks_and_processes(root);
    check_unicode();
    check_passwords();
    check_network_backup();
    check_event_log();
    check_services_and_net();
    check_accounts(root);
    check_package(root);

    /* The root is removed only when every check passed, so a failed run leaves its files for
       inspection. */
    snprintf(command, sizeof command, "rm -rf '%s'", root);
    if (failures == 0 && system(command) != 0) return 2;
    if (failures == 0) puts("C headers: all checks passed");
    {
        FIS_ENTRY entry;
        unsigned char raw[FIS_ENTRY_SIZE];
        memset(&entry, 0, sizeof entry);
        entry.ulFlashBase = 0xFFE00000u;
        VELQFISEntryEncode(&entry, raw);
        /* The base 0xFFE00000 is expected big-endian from byte 16: FF, E0, then 00 at 18 and 19. */
        CHECK(raw[16] == 0xFF && raw[17] == 0xE0 && raw[19] == 0x00);
        CHECK(MTD_MODIFY_FIS_ENTRY == 0x801C4D17ul);
        CHECK(sizeof(FIS_ENTRY) == 256 && sizeof(FIS_ENTRY_UPDATE) == 28);
    }
    return failures == 0 ? 0 : 1;
}
