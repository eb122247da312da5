#pragma once
// The process's arguments handed one by one to a parser object.

#include "platform/core/wide_string.h"

class CCommandLineInfo {
public:
    CCommandLineInfo() = default;
    virtual ~CCommandLineInfo();

    // One argument: pszParam without its leading '-' or '/' (bFlag tells whether one
    // was removed); bLast is true for the final argument. The base ignores it.
    virtual void ParseParam(const char16_t* pszParam, bool bFlag, bool bLast);
};

// Walks argv after the program's own name: each argument is decoded from UTF-8
// (invalid bytes become U+FFFD), one leading '-' or '/' is removed and flagged,
// and the result goes to rCmdInfo.ParseParam.
void ParseCommandLine(int argc, char** argv, CCommandLineInfo& rCmdInfo);
