// The texts of the file operations' log lines that are written in more than one place or read
// back by a caller (the qen tool counts a move's removals and names the sources it kept from
// them). Each is spelt here once; change one and every writer and reader follows. They are
// literals so that the compiler checks each call's arguments against the format.
#pragma once

// One file's removal, with what emptying it gave (0, or -1); the second line follows when the
// entry stayed.
#define QEN_TEXT_REMOVED "DeleteFile : szFilePath = %s ret = %d"
#define QEN_TEXT_REMOVE_FAILED "DeleteFile : remove File Fail\n"

// A source that a move kept because it changed after its copy was taken.
#define QEN_TEXT_KEPT_SOURCE "Move : src = %s changed since it was copied, kept"

// A copy that could not be put on storage (its source stays).
#define QEN_TEXT_UNFLUSHED "Copy : unable to flush dst = %s, errno = %d"
