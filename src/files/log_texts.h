// The texts of the file operations' log lines that are written in more than one place or read
// back by a caller (the qen tool counts a move's removals and names the sources it kept from
// them, and tells why a copy failed from the copy's lines). Each is spelt here once; change one and
// every writer and reader follows. They are literals so that the compiler checks each call's
// arguments against the format.
#pragma once

// One file's removal, with what emptying it gave (0, or -1); the second line follows when the
// entry stayed.
#define QEN_TEXT_REMOVED "DeleteFile : szFilePath = %s ret = %d"
#define QEN_TEXT_REMOVE_FAILED "DeleteFile : remove File Fail\n"

// A tree removal's directories (qen rm tells what went and what stayed from them): a directory
// entered, one that does not open, a directory's result (0 or 255), and its own rmdir, done or not.
#define QEN_TEXT_DIR_ENTERED "DeleteDirX: szDirName [%s]\n"
#define QEN_TEXT_DIR_ABSENT "DeleteDirX: No Eixst Dir! [%s]\n"
#define QEN_TEXT_DIR_RESULT "DeleteDirX: DeleteDirX result = [%d]\n"
#define QEN_TEXT_DIR_REMOVED "DeleteDirX : rmdir success. return TRUE"
#define QEN_TEXT_DIR_UNREMOVED "DeleteDirX : rmdir  Failed. return FALSE"

// A source that a move kept because it changed after its copy was taken.
#define QEN_TEXT_KEPT_SOURCE "Move : src = %s changed since it was copied, kept"

// The error number that ends a line of the copy's; the tool reads the reason of a failure from
// the last line that has one.
#define QEN_TEXT_ERRNO "errno = %d"

// A side of a copy that did not open, and why.
#define QEN_TEXT_SRC_UNOPENED "unable to open src = %s, " QEN_TEXT_ERRNO
#define QEN_TEXT_DST_UNOPENED "unable to open dst = %s, " QEN_TEXT_ERRNO

// A copy refused before anything was written: a side that is no regular file, two names of one
// file, or two names that could not be told apart.
#define QEN_TEXT_REFUSED "Copy refused : "
#define QEN_TEXT_SRC_NOT_REGULAR QEN_TEXT_REFUSED "src = %s is not a regular file"
#define QEN_TEXT_DST_NOT_REGULAR QEN_TEXT_REFUSED "dst = %s is not a regular file"
#define QEN_TEXT_SAME_FILE QEN_TEXT_REFUSED "src = %s and dst = %s are the same file"
#define QEN_TEXT_UNTOLD QEN_TEXT_REFUSED "unable to tell src = %s from dst = %s, " QEN_TEXT_ERRNO

// A copy whose reading or writing stopped before the end: the bytes copied and the total.
#define QEN_TEXT_INTERRUPTED "Copy interrupted act = %llu, tot = %llu"

// A copied file that could not be cut to its source's length.
#define QEN_TEXT_UNCUT "Copy : unable to cut dst = %s to %llu, " QEN_TEXT_ERRNO

// A copy that could not be put on storage (its source stays).
#define QEN_TEXT_UNFLUSHED "Copy : unable to flush dst = %s, " QEN_TEXT_ERRNO

// The free space of a volume that could not be read, with the error number.
#define QEN_TEXT_NO_FREE_SPACE "fail to get freesapce = %d"
