#pragma once
// The logger the file operations report their failures through. It is
// declared here, below the driver, because the collection operations call
// it; the driver makes it (mkErrorLogger) and keeps the writing of the log.

#include <functional>
#include <string>

// Called with the subject, the message and the script line number (0 where
// no line applies). Copies share the log stream and the error count.
using ErrorLogger = std::function<void(std::string, std::string, int)>;
