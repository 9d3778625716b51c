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

#endif
