#pragma once
// What the browser engine's renderer processes may do: each runs in a sandbox of its own
// (no rights of the user's, a filter on its system calls), and the campaign's pages run
// in none that an advertiser's frame shares.

class CmdLineInfo;

// Whether this run would show web pages with no sandbox around the browser's renderers:
// as root the engine cannot start one, so a root run that shows a campaign (both
// identifiers given) is refused, unless the caller switched the sandbox off knowingly
// (QTWEBENGINE_DISABLE_SANDBOX, in a container that is itself the sandbox).
bool WouldShowPagesUnsandboxed(const CmdLineInfo& cmdInfo);

// Gives the campaign's and the sister application's origins renderer processes that no
// other site's document uses, so that what their documents ask of the host comes from a
// process that only they use. Appended to the engine switches the user set; call before
// the engine starts.
void IsolateTrustedOrigins();
