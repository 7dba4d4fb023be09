#pragma once

/// The fake Cursor agent's "acp" mode: speaks the Agent Client Protocol on its standard
/// streams by its scenario. `argv[0]` is the program, `argv[1]` "acp".
int run_fake_cursor_acp(int argc, char** argv);
