// Test bodies in the gzip and deflate content codings, made with zlib as a server would.
#pragma once

#include <QByteArray>

namespace mossgate::testsupport {

QByteArray gzip_coded(const QByteArray& bytes);
// The zlib-wrapped form that the standard names "deflate", or the bare stream that some servers send.
QByteArray deflate_coded(const QByteArray& bytes, bool zlib_wrapped = true);

}  // namespace mossgate::testsupport
