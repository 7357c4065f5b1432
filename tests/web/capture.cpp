/*
 * Redirects a file descriptor into an anonymous temporary file while a StdoutCapture lives; Finish
 * puts the descriptor back and returns the captured text, which ReadStream reads from the file's
 * start.
 */
#include "capture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

StdoutCapture::StdoutCapture(int fd) : fd_(fd)
{
    // Flushing before the redirect keeps text buffered earlier out of the capture.
    fflush(stdout);
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
}

StdoutCapture::~StdoutCapture()
{
    if (file_ != nullptr) {
        Finish();
    }
}

std::string StdoutCapture::Finish()
{
    fflush(stdout);
    fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
    std::string text = ReadStream(file_);
    fclose(file_);
    file_ = nullptr;
    return text;
}

std::string ReadStream(FILE* file)
{
    fflush(file);
    rewind(file);
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    return text;
}

bool InSandbox()
{
    return getenv("QX_SCRATCH") != nullptr;
}
