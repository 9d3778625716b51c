/* The module's version and the texts of its string table: one source for the
   resource script, the code and the tests. Plain C preprocessor only, so that
   the resource compiler can read it too. */
#ifndef KESTRA_VERSION_H
#define KESTRA_VERSION_H

#define KESTRA_VERSION_MAJOR 58
#define KESTRA_VERSION_MINOR 5
#define KESTRA_VERSION_PATCH 0
#define KESTRA_VERSION_BUILD 1038
#define KESTRA_VERSION_TEXT "58.5.0.1038"

#define KESTRA_STRING_VERSION 128
#define KESTRA_STRING_NAME 129
#define KESTRA_STRING_COPYRIGHT 130
#define KESTRA_STRING_BAD_CODE 4600

#define KESTRA_TEXT_VERSION "KESTRA Version " KESTRA_VERSION_TEXT
#define KESTRA_TEXT_NAME "|Group IV to Run Filter"
#define KESTRA_TEXT_DESCRIPTION "Group IV to Run Filter"
#define KESTRA_TEXT_COPYRIGHT "Copyright (c) 2026 The KESTRA developers"
#define KESTRA_TEXT_BAD_CODE "Invalid compression code; make sure input is good."

/* The version resource: its string block is English (United States) in
   code page 1252, and the keys that the host reads by name. */
#define KESTRA_LANGUAGE_ID 0x0409
#define KESTRA_CODE_PAGE 1252
#define KESTRA_STRING_BLOCK "040904E4"
#define KESTRA_TEXT_COMPANY "The KESTRA developers"
#define KESTRA_TEXT_INTERNAL_NAME "KESTRA"
#define KESTRA_TEXT_TRADEMARKS "No trademarks are claimed for KESTRA"
/* Windows file names ignore case: this is the name of kestra.dll. */
#define KESTRA_TEXT_ORIGINAL_FILENAME "KESTRA.DLL"
#define KESTRA_TEXT_PRODUCT_NAME "KESTRA"

#endif
