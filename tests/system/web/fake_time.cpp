// Preloaded into SonveyZekSupport by the age-sweep tests: time() answers QX_FAKE_NOW (seconds since
// the epoch) when it is set, so that a directory's age can be put exactly at a bound.
#include <cstdlib>
#include <ctime>

extern "C" time_t time(time_t* out)
{
    time_t now;
    const char* fake = getenv("QX_FAKE_NOW");
    if (fake != nullptr) {
        now = static_cast<time_t>(strtoll(fake, nullptr, 10));
    } else {
        struct timespec real;
        clock_gettime(CLOCK_REALTIME, &real);
        now = real.tv_sec;
    }
    if (out != nullptr) {
        *out = now;
    }
    return now;
}
