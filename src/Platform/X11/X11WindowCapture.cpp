/*
 * Implements WindowCapture for X11 on a private connection. capture reads the on-screen part of a
 * window with GetImage and, when an identity is expected, checks that the window still has that
 * _NET_WM_PID and WM_CLASS class, read in the same batch. The connection's mutex is held for the
 * whole capture, so captures from several threads run one after another. shared returns the
 * pointer set by setShared, else one function-static X11WindowCapture.
 */
#include "Platform/WindowCapture.h"

#include "Platform/X11/X11PrivateConnection.h"

#include <QRect>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

class X11WindowCapture final : public WindowCapture {
public:
    QImage capture(quint32 window, const std::optional<Identity>& expected) override
    {
        // Held until return, since the private connection serves one caller at a time.
        std::lock_guard lock(m_x.mutex());
        if (!m_x.ensure() || window == 0)
            return {};
        xcb_connection_t* c = m_x.get();

        // Every request is checked through its reply: a window closed meanwhile gives an error
        // reply, never an asynchronous error.
        auto attributesCookie = xcb_get_window_attributes(c, window);
        auto geometryCookie = xcb_get_geometry(c, window);
        auto originCookie = xcb_translate_coordinates(c, window, m_x.root(), 0, 0);
        auto rootCookie = xcb_get_geometry(c, m_x.root());
        xcb_generic_error_t* error = nullptr;
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(c, attributesCookie, &error);
        free(error);
        error = nullptr;
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, geometryCookie, &error);
        free(error);
        error = nullptr;
        xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(c, originCookie, &error);
        free(error);
        error = nullptr;
        xcb_get_geometry_reply_t* rootGeometry = xcb_get_geometry_reply(c, rootCookie, &error);
        free(error);
        // Only depths 24 and 32 stored at 32 bits per pixel in LSB-first byte order match
        // Format_RGB32 byte for byte; anything else, or a window not viewable, gives a null image.
        const bool usable = attributes && geometry && origin && rootGeometry
            && attributes->map_state == XCB_MAP_STATE_VIEWABLE
            && (geometry->depth == 24 || geometry->depth == 32) && geometry->width > 0 && geometry->height > 0
            && bitsPerPixel(geometry->depth) == 32 && xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
        // Only the part on the screen can be read (a request reaching past the screen's edge fails
        // whole): the window's rectangle cut to the root's, in the window's coordinates.
        QRect part;
        if (usable) {
            const QRect onRoot(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
            // Example: a 400x300 window at (1800, -50) on a 1920x1080 root gives (0, 50, 120, 250)
            // in the window's coordinates.
            part = onRoot.intersected(QRect(0, 0, rootGeometry->width, rootGeometry->height)).translated(-onRoot.topLeft());
        }
        free(attributes);
        free(geometry);
        free(origin);
        free(rootGeometry);
        if (!usable || part.isEmpty())
            return {};
        const int width = part.width();
        const int height = part.height();

        // The identity is read in the same batch as the image, so the image is of the window that
        // answered to it.
        auto imageCookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, int16_t(part.x()), int16_t(part.y()),
            uint16_t(width), uint16_t(height), ~0u);
        // Left zeroed when no identity is expected, and read only under the same condition.
        xcb_get_property_cookie_t pidCookie {}, classCookie {};
        if (expected) {
            pidCookie = m_x.requestProperty(window, m_x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
            classCookie = m_x.requestProperty(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
        }
        error = nullptr;
        xcb_get_image_reply_t* reply = xcb_get_image_reply(c, imageCookie, &error);
        free(error);
        QImage image;
        if (reply) {
            const int length = xcb_get_image_data_length(reply);
            // Rows may carry padding, so the data must split evenly into height rows of at least
            // width*4 bytes; a 120-pixel-wide part needs at least 480 bytes a row. Otherwise the
            // image stays null.
            const int stride = length / height;
            if (stride >= width * 4 && qint64(stride) * height == length) {
                image = QImage(width, height, QImage::Format_RGB32);
                const uint8_t* data = xcb_get_image_data(reply);
                for (int y = 0; y < height; ++y)
                    memcpy(image.scanLine(y), data + qsizetype(y) * stride, size_t(width) * 4);
            }
            free(reply);
        }
        if (expected) {
            const qint32 actualPid = m_x.pidReply(pidCookie);
            const QString actualClass = m_x.wmClassReply(classCookie).second;
            // A mismatch discards the image already read, since its pixels may then not be of the
            // expected window.
            if (actualPid != expected->pid || actualClass != expected->wmClass)
                return {};
        }
        return image;
    }

private:
    // Finds the server's pixmap format for depth; 0 when none is listed, which fails the usable
    // check.
    int bitsPerPixel(int depth)
    {
        const xcb_setup_t* setup = m_x.setup();
        xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup);
        for (; it.rem; xcb_format_next(&it)) {
            if (it.data->depth == depth)
                return it.data->bits_per_pixel;
        }
        return 0;
    }

    X11PrivateConnection m_x;
};

// Atomic, so setShared and shared may run on different threads. The object it points to is not
// owned here.
std::atomic<WindowCapture*> g_override { nullptr };

} // namespace

WindowCapture& WindowCapture::shared()
{
    if (WindowCapture* c = g_override.load())
        return *c;
    static X11WindowCapture capture;
    return capture;
}

void WindowCapture::setShared(WindowCapture* capture)
{
    g_override.store(capture);
}
