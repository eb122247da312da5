/*
 * Decodes each argument after the program's name from UTF-8, strips one leading '-' or '/', and
 * hands it to the parser's virtual ParseParam.
 */
#include "platform/core/command_line.h"

#include <cstring>

CCommandLineInfo::~CCommandLineInfo() = default;

void CCommandLineInfo::ParseParam(const char16_t*, bool, bool) {}

void ParseCommandLine(int argc, char** argv, CCommandLineInfo& rCmdInfo)
{
    for (int i = 1; i < argc; ++i) {
        // A null argv entry becomes an empty argument, which is never a flag.
        const char* arg = argv[i] ? argv[i] : "";
        const WString text = WideFromUtf8(std::string_view(arg, std::strlen(arg)));
        const bool bFlag = !text.empty() && (text[0] == u'-' || text[0] == u'/');
        const bool bLast = i + 1 == argc;
        rCmdInfo.ParseParam(text.c_str() + (bFlag ? 1 : 0), bFlag, bLast);
    }
}
