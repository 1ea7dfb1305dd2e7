#pragma once

#include <QString>

#include <stdexcept>

// A failure of MediaFileManager. A name that resolves outside the media folder is reported as
// noSuchFile, the same as a missing file.
class MediaFileError : public std::runtime_error {
public:
    enum class Code { noSuchFile, folderUnavailable, readFailed, writeFailed, removeFailed };

    MediaFileError(Code code, const QString& message)
        : std::runtime_error(message.toStdString())
        , m_code(code)
    {
    }

    Code code() const { return m_code; }

private:
    Code m_code;
};
