// A control's dispatch interface as a table: one constant row per member
// {DISPID, name, alias, get, put, call}, looked up by DISPID or by name
// without regard to case, with invokers made from the control's own member
// functions so that argument conversion and count checks live here once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/Text.h"
#include "platform/com/Com.h"
#include "platform/com/Variant.h"

namespace platform::com {

template <class Object>
struct DispatchMember {
    using Invoker = HRESULT (*)(Object&, std::span<const Variant>, Variant*);
    DISPID id;
    std::string_view name;
    std::string_view alias;  // a second name the member answers to; empty when none
    Invoker get = nullptr;   // property read
    Invoker put = nullptr;   // property write (one argument)
    Invoker call = nullptr;  // method
    bool returnsNothing = false;  // a method whose call's result is always empty
};

// A member's result that is not plain S_OK: S_FALSE (or a failure) together
// with the value, as members do that answer "done, but not as asked".
template <class T>
struct MethodResult {
    HRESULT code = S_OK;
    T value{};
};

// A member whose output may stay unset: nullopt leaves the caller's result
// Empty, as a script sees an output parameter the member never wrote.
template <class T>
using MaybeOutput = std::optional<T>;

namespace detail {

inline HRESULT Read(const Variant& v, int32_t& out) { return v.ToLong(out); }
inline HRESULT Read(const Variant& v, uint16_t& out) {
    int32_t wide = 0;
    if (HRESULT r = v.ToLong(wide); Failed(r)) return r;
    if (wide < 0 || wide > 0xFFFF) return DISP_E_OVERFLOW;
    out = static_cast<uint16_t>(wide);
    return S_OK;
}
inline HRESULT Read(const Variant& v, uint32_t& out) { return v.ToULong(out); }
inline HRESULT Read(const Variant& v, int16_t& out) { return v.ToShort(out); }
inline HRESULT Read(const Variant& v, float& out) { return v.ToFloat(out); }
inline HRESULT Read(const Variant& v, double& out) { return v.ToDouble(out); }
inline HRESULT Read(const Variant& v, bool& out) { return v.ToBool(out); }
inline HRESULT Read(const Variant& v, std::string& out) { return v.ToText(out); }
inline HRESULT Read(const Variant& v, Variant& out) {
    out = v;
    return S_OK;
}

inline Variant Wrap(int32_t value) { return Variant::FromLong(value); }
inline Variant Wrap(uint32_t value) { return Variant::FromULong(value); }
inline Variant Wrap(int16_t value) { return Variant::FromShort(value); }
inline Variant Wrap(float value) { return Variant::FromFloat(value); }
inline Variant Wrap(double value) { return Variant::FromDouble(value); }
inline Variant Wrap(bool value) { return Variant::FromBool(value); }
inline Variant Wrap(const std::string& value) { return Variant::FromText(value); }
inline Variant Wrap(Variant value) { return value; }
inline Variant Wrap(uint16_t value) { return Variant::FromLong(value); }
// An output the member left unset stays Empty.
template <class T>
Variant Wrap(std::optional<T> value) {
    return value ? Wrap(std::move(*value)) : Variant();
}

template <class T>
struct IsMethodResult : std::false_type {};
template <class T>
struct IsMethodResult<MethodResult<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class F>
struct MemberTraits;
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...)> {
    using Object = C;
    using Result = R;
    using Arguments = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) const> : MemberTraits<R (C::*)(A...)> {};

}  // namespace detail

// An invoker that converts the arguments to the member function's parameter
// types (DISP_E_BADPARAMCOUNT for a wrong count, the conversion's error for
// a value that does not fit) and wraps its result.
template <auto Member>
HRESULT InvokeMember(typename detail::MemberTraits<decltype(Member)>::Object& object,
                     std::span<const Variant> arguments, Variant* result) {
    using Traits = detail::MemberTraits<decltype(Member)>;
    using Arguments = typename Traits::Arguments;
    constexpr size_t count = std::tuple_size_v<Arguments>;
    if (arguments.size() != count) return DISP_E_BADPARAMCOUNT;
    Arguments values;
    HRESULT converted = S_OK;
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((converted = Succeeded(converted) ? detail::Read(arguments[I], std::get<I>(values)) : converted), ...);
    }(std::make_index_sequence<count>{});
    if (Failed(converted)) return converted;
    auto apply = [&](auto&... unpacked) { return (object.*Member)(unpacked...); };
    if constexpr (std::is_void_v<typename Traits::Result>) {
        std::apply(apply, values);
        if (result) *result = Variant();
    } else if constexpr (detail::IsMethodResult<typename Traits::Result>::value) {
        auto outcome = std::apply(apply, values);
        if (result) *result = Failed(outcome.code) ? Variant() : detail::Wrap(std::move(outcome.value));
        return outcome.code;
    } else if constexpr (detail::IsOptional<typename Traits::Result>::value) {
        auto value = std::apply(apply, values);
        if (result) *result = value ? detail::Wrap(std::move(*value)) : Variant();
    } else {
        auto value = std::apply(apply, values);
        if (result) *result = detail::Wrap(value);
    }
    return S_OK;
}

// Row makers for the tables.
template <auto Getter, auto Setter, class Object = typename detail::MemberTraits<decltype(Getter)>::Object>
constexpr DispatchMember<Object> Property(DISPID id, std::string_view name, std::string_view alias = {}) {
    return {id, name, alias, &InvokeMember<Getter>, &InvokeMember<Setter>, nullptr};
}

template <auto Getter, class Object = typename detail::MemberTraits<decltype(Getter)>::Object>
constexpr DispatchMember<Object> ReadOnlyProperty(DISPID id, std::string_view name,
                                                  typename DispatchMember<Object>::Invoker refusedPut) {
    return {id, name, {}, &InvokeMember<Getter>, refusedPut, nullptr};
}

template <auto Function, class Object = typename detail::MemberTraits<decltype(Function)>::Object>
constexpr DispatchMember<Object> MethodRow(DISPID id, std::string_view name) {
    return {id, name, {}, nullptr, nullptr, &InvokeMember<Function>,
            std::is_void_v<typename detail::MemberTraits<decltype(Function)>::Result>};
}

template <class Object>
const DispatchMember<Object>* FindMember(std::span<const DispatchMember<Object>> table, DISPID id) {
    for (const auto& row : table)
        if (row.id == id) return &row;
    return nullptr;
}

// Whether `id` names a method whose call gives no value back.
template <class Object>
bool ReturnsNothing(std::span<const DispatchMember<Object>> table, DISPID id) {
    const DispatchMember<Object>* row = FindMember(table, id);
    return row != nullptr && row->call != nullptr && row->returnsNothing;
}

template <class Object>
HRESULT FindMemberId(std::span<const DispatchMember<Object>> table, std::string_view name, DISPID* id) {
    if (!id) return E_POINTER;
    for (const auto& row : table)
        if (base::EqualsNoCase(row.name, name) || (!row.alias.empty() && base::EqualsNoCase(row.alias, name))) {
            *id = row.id;
            return S_OK;
        }
    return DISP_E_UNKNOWNNAME;
}

// Invoke as hosts expect it: a write goes to `put`; a call to `call`, or to
// `get` when the host asked for Method | PropertyGet and the member is a
// property (script engines cannot tell the two apart).
template <class Object>
HRESULT InvokeMemberOf(std::span<const DispatchMember<Object>> table, Object& object, DISPID id, uint32_t kind,
                       std::span<const Variant> arguments, Variant* result) {
    const DispatchMember<Object>* row = FindMember(table, id);
    if (!row) return DISP_E_MEMBERNOTFOUND;
    if (kind & PropertyPut) {
        if (!row->put) return row->get ? CTL_E_SETNOTSUPPORTED : DISP_E_MEMBERNOTFOUND;
        if (arguments.size() != 1) return DISP_E_BADPARAMCOUNT;
        return row->put(object, arguments, nullptr);
    }
    if ((kind & Method) && row->call) return row->call(object, arguments, result);
    if ((kind & PropertyGet) && row->get) {
        if (!arguments.empty()) return DISP_E_BADPARAMCOUNT;
        return row->get(object, arguments, result);
    }
    return DISP_E_MEMBERNOTFOUND;
}

// Rows of one table must not share a DISPID or a name.
template <class Object, size_t N>
constexpr bool MembersAreDistinct(const DispatchMember<Object> (&table)[N]) {
    for (size_t a = 0; a < N; ++a)
        for (size_t b = a + 1; b < N; ++b) {
            if (table[a].id == table[b].id) return false;
            if (table[a].name == table[b].name) return false;
        }
    return true;
}

}  // namespace platform::com
