// Keeps the core library non-empty until the service's classes arrive.
namespace vellicor_detail {
int core_anchor() { return 0; }
}
