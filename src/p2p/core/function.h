// The library's own type-erased callable: every callback, event handler and
// posted task of the P2P library is one of these.
#ifndef P2P_CORE_FUNCTION_H_
#define P2P_CORE_FUNCTION_H_

#include <cstddef>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace p2p {

// Left undefined, so a type argument that is not a call signature fails to compile instead of
// giving an empty class.
template <class Sig>
class function;

template <class R, class... Args>
class function<R(Args...)> {
    // Hides the stored type behind virtual calls. clone() is what lets a function be copied
    // without knowing what it holds.
    struct __callbase {
        virtual R operator()(Args... args) = 0;
        virtual ~__callbase() = default;
        virtual __callbase *clone() const = 0;
    };

    template <class F>
    struct __callable final : __callbase {
        explicit __callable(F f) : fn(std::move(f)) {}
        R operator()(Args... args) override {
            // A void signature drops whatever fn returns, so a lambda with a result can still
            // serve as a callback.
            if constexpr (std::is_void_v<R>) {
                fn(std::forward<Args>(args)...);
            } else {
                return fn(std::forward<Args>(args)...);
            }
        }
        // Being virtual, this is compiled for each stored type, so a callable that can't be
        // copied, such as a lambda owning a unique_ptr, is rejected.
        __callbase *clone() const override { return new __callable(fn); }
        F fn;
    };

    struct __callfptr final : __callbase {
        explicit __callfptr(R (*f)(Args...)) : fp(f) {}
        R operator()(Args... args) override { return fp(std::forward<Args>(args)...); }
        __callbase *clone() const override { return new __callfptr(fp); }
        R (*fp)(Args...);
    };

    // Keeps the template constructor from taking over copies of function itself, and sends
    // pointers to the overload below, where a null one gives an empty function.
    template <class F>
    using Accepts =
        std::enable_if_t<!std::is_same_v<std::decay_t<F>, function> && !std::is_pointer_v<std::decay_t<F>> &&
                         std::is_invocable_r_v<R, std::decay_t<F> &, Args...>>;

  public:
    function() noexcept = default;
    function(std::nullptr_t) noexcept {}
    function(R (*fp)(Args...)) : call_(fp ? new __callfptr(fp) : nullptr) {}
    template <class F, class = Accepts<F>>
    function(F &&f) : call_(new __callable<std::decay_t<F>>(std::forward<F>(f))) {}

    function(const function &other) : call_(other.call_ ? other.call_->clone() : nullptr) {}
    // Hands over the pointer alone: the callable stays at its address and other becomes empty.
    function(function &&other) noexcept : call_(std::exchange(other.call_, nullptr)) {}
    ~function() { clear(); }

    function &operator=(const function &other) {
        if (this != &other) {
            // Without this test, clear() would delete the very callable about to be cloned.
            clear();
            if (other.call_) call_ = other.call_->clone();
        }
        return *this;
    }
    function &operator=(function &&other) noexcept {
        if (this != &other) {
            clear();
            call_ = std::exchange(other.call_, nullptr);
        }
        return *this;
    }

    void clear() {
        delete call_;
        call_ = nullptr;
    }
    bool empty() const noexcept { return call_ == nullptr; }
    explicit operator bool() const noexcept { return call_ != nullptr; }

    // Owners test for emptiness first; calling an empty function is a bug.
    R operator()(Args... args) const {
        if (!call_) std::abort();
        // Constness stops at the pointer, so calling a const function may still change the
        // callable's own state.
        return (*call_)(std::forward<Args>(args)...);
    }

  private:
    __callbase *call_ = nullptr;
};

}  // namespace p2p

#endif  // P2P_CORE_FUNCTION_H_
