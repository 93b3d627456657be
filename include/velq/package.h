/* The check of an unpacked update package against the appliance's update
 * keys ("/usr/velq/etc/update-keys/ *.pub"), and the start of its verified
 * updater. The package folder carries "SHA256.sig": a signify signature
 * with its message embedded, the message the package's checksum list
 * ("SHA256 (FILE) = HEX" per file). */
#ifndef VELQ_PACKAGE_H
#define VELQ_PACKAGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The exit status of a refused package, the updater's and the checker's. */
#define VLIB_PACKAGE_REFUSED 25

/* Results of VLIBPackageCheck. */
#define VLIB_PACKAGE_VERIFIED 0 /* signed by a trusted key, every file as listed */
#define VLIB_PACKAGE_UNSIGNED 1 /* not checked: the appliance has no update key */

/* Checks the package in szPackageDir. VLIB_PACKAGE_VERIFIED,
 * VLIB_PACKAGE_UNSIGNED, or VLIB_PACKAGE_REFUSED; szReason (cbReason bytes,
 * may be NULL) receives one sentence saying why, cut to fit. Logs it to the
 * system log. */
int VLIBPackageCheck(const char *szPackageDir, char *szReason, int cbReason);

/* Checks the package, then runs its updater from the very bytes that were
 * checked (a sealed in-memory copy made while they were hashed), started as
 * "<szPackageDir>/updater" with the arguments argv[1..] (argv is NULL ended,
 * argv[0] the caller's own name; the rest are the updater's options). Returns only when the updater was not
 * started: VLIB_PACKAGE_REFUSED (szReason says why) or -1 (it could not be
 * started; szReason says why). */
int VLIBPackageCheckAndRun(const char *szPackageDir, char *const argv[], char *szReason, int cbReason);

#ifdef __cplusplus
}
#endif
#endif
