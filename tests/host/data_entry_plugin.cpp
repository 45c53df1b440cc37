// A module whose REALPluginMain is data, not code: a host that jumped to it would run its bytes.
extern "C" {
__attribute__((visibility("default"))) unsigned char REALPluginMain[64] = {0xC3};
}
