#pragma once

// The fake Cursor agent: `acp` speaks the Agent Client Protocol by a scenario; `status` and
// `login` stand in for the account commands.

/// `fake_cursor_agent acp`.
int run_fake_cursor_acp(int argc, char** argv);
