/* Section files ([name] headers followed by key = value lines). */
#ifndef VELQ_SECTION_H
#define VELQ_SECTION_H

#include <stddef.h>

#include "velq/strlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ppHash and the ppList arguments below take the block's address because a section read,
   enumeration or split may put a new block in place of the one given, as ContainerOwner::Address()
   allows. */
int VLIBFileGetSection(const char *szPath, const char *szSection, PVLIB_SZHASH *ppHash);
int VLIBFileEnumSection(const char *szPath, PVLIB_SZLIST *ppList);
int VLIBIFileIsSection(const char *szLine, size_t cbLine);
int VLIBIFileIsSectionName(const char *szLine, size_t cbLine, const char *szSection);
int VLIBStrKeyValueToList(const char *szLine, PVLIB_SZLIST *ppList);

#ifdef __cplusplus
}
#endif
#endif
