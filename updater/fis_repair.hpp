// Rewrites the partition directory of the junior 240K+ board at build 284.
#pragma once

int RecoverFISDirTable_240KPlus_V284();
