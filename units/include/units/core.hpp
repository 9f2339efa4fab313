/*
 * Does dimensional analysis at compile time and leaves a plain float at run time. A unit tag
 * flattens to four constants against coherent units: a rational ratio, a dimension vector, a power
 * of pi and a translation. Operators on quantities combine the tags of their operands, look the
 * result up among the registered names and compute the magnitude in that unit, while convert()
 * moves a magnitude from one tag to another. The catalogue has to come before any use of the
 * lookup, because a named_unit specialisation must be declared before the compiler first needs it.
 */
#pragma once
// Physical-unit quantity types: a float magnitude with its unit in the type.
// This header is included nearly everywhere, so it pulls in only <ratio>,
// <type_traits> and <cstdint>; the text form lives in units/units.hpp.
#include <cstdint>
#include <ratio>
#include <type_traits>

namespace units {

namespace dimension {
// The base dimensions are told apart by type alone, so the tags stay empty. A new one also needs a
// case in dim_index, a place in dim_vec and a slot in make_dim_s.
struct angle_tag {};
struct current_tag {};
struct length_tag {};
struct mass_tag {};
struct temperature_tag {};
struct time_tag {};
}  // namespace dimension

// One entry of a dimension vector: a base dimension with a rational exponent.
template <class Tag, class Exponent>
struct dim {};

// Dimension vector: entries with exponent 0 are left out, the rest are in the order
// angle, current, length, mass, temperature, time, so equal dimensions are equal types.
template <class... Dims>
struct dimension_t {};

// The only scale for which unit is defined below.
struct linear_scale {};

namespace detail {
struct _conversion_factor {};
struct _unit {};

// A dimension vector as plain numbers, one rational exponent per base dimension.
struct dim_vec {
  // An absent dimension reads as exponent 0/1, so sums over the six entries need no special case.
  std::intmax_t num[6]{};
  std::intmax_t den[6]{1, 1, 1, 1, 1, 1};
};

template <class Tag>
constexpr int dim_index() {
  // The numbers follow the canonical order that make_dim_s writes out; changing one without the
  // other would break that order. The static_assert depends on Tag, so it fires only when an
  // unlisted tag is used.
  if constexpr (std::is_same_v<Tag, dimension::angle_tag>) return 0;
  else if constexpr (std::is_same_v<Tag, dimension::current_tag>) return 1;
  else if constexpr (std::is_same_v<Tag, dimension::length_tag>) return 2;
  else if constexpr (std::is_same_v<Tag, dimension::mass_tag>) return 3;
  else if constexpr (std::is_same_v<Tag, dimension::temperature_tag>) return 4;
  else if constexpr (std::is_same_v<Tag, dimension::time_tag>) return 5;
  else static_assert(sizeof(Tag) == 0, "not a base dimension");
}

template <class D>
struct dim_values;
template <class... Tags, class... Exps>
struct dim_values<dimension_t<dim<Tags, Exps>...>> {
  // Unpacks the type into numbers: volts_ gives the numerators {0, -1, 2, 1, 0, -3} for angle,
  // current, length, mass, temperature and time.
  static constexpr dim_vec value = [] {
    dim_vec v;
    ((v.num[dim_index<Tags>()] = Exps::num, v.den[dim_index<Tags>()] = Exps::den), ...);
    return v;
  }();
};

// Euclid's algorithm on absolute values, so the result is positive. gcd(0, 0) gives 1 instead of
// 0, which lets the caller divide by the result without a check.
constexpr std::intmax_t gcd(std::intmax_t a, std::intmax_t b) {
  if (a < 0) a = -a;
  if (b < 0) b = -b;
  while (b != 0) {
    std::intmax_t t = a % b;
    a = b;
    b = t;
  }
  return a == 0 ? 1 : a;
}

// Exponents of a * sa + b * sb (sa, sb in {-1, 1}), each scaled by 1/div, reduced.
constexpr dim_vec dim_combine(dim_vec a, int sa, dim_vec b, int sb, std::intmax_t div) {
  dim_vec r;
  for (int i = 0; i < 6; ++i) {
    // Exponents are added over a common denominator: 1/2 + 1/3 gives n = 5 and d = 6. For a square
    // root, exponent 2 with div 2 gives 2/2, reduced to 1/1. A zero n has d as its gcd, so it
    // becomes 0/1.
    std::intmax_t n = sa * a.num[i] * b.den[i] + sb * b.num[i] * a.den[i];
    std::intmax_t d = a.den[i] * b.den[i] * div;
    std::intmax_t g = gcd(n, d);
    r.num[i] = n / g;
    r.den[i] = d / g;
    // Keeps the sign in the numerator, so one exponent has one spelling.
    if (r.den[i] < 0) {
      r.num[i] = -r.num[i];
      r.den[i] = -r.den[i];
    }
  }
  return r;
}

// Appends the entries of the second vector to those of the first without sorting, so make_dim_s
// must pass its slots in canonical order.
template <class A, class B>
struct dim_cat;
template <class... A, class... B>
struct dim_cat<dimension_t<A...>, dimension_t<B...>> {
  using type = dimension_t<A..., B...>;
};

// A zero exponent becomes an empty vector, which vanishes when joined. N and D must already be
// reduced, because std::ratio<2, 2> and std::ratio<1, 1> are different types.
template <std::intmax_t N, std::intmax_t D, class Tag>
using dim_slot = std::conditional_t<N == 0, dimension_t<>, dimension_t<dim<Tag, std::ratio<N, D>>>>;

// Dimension vector type of the exponents in H::value, zero entries left out.
template <class H>
struct make_dim_s {
  // The six slots are joined pairwise in index order. Angle 1 and time -1 with zeros elsewhere
  // come out as the dimension of radians_per_second_.
  static constexpr dim_vec v = H::value;
  using type = typename dim_cat<
      typename dim_cat<typename dim_cat<dim_slot<v.num[0], v.den[0], dimension::angle_tag>,
                                        dim_slot<v.num[1], v.den[1], dimension::current_tag>>::type,
                       typename dim_cat<dim_slot<v.num[2], v.den[2], dimension::length_tag>,
                                        dim_slot<v.num[3], v.den[3], dimension::mass_tag>>::type>::type,
      typename dim_cat<dim_slot<v.num[4], v.den[4], dimension::temperature_tag>,
                       dim_slot<v.num[5], v.den[5], dimension::time_tag>>::type>::type;
};

// Holds the computed vector as a static member of a type, because make_dim_s reads its entries as
// template arguments.
template <class DA, int SA, class DB, int SB, std::intmax_t Div>
struct dim_combined {
  static constexpr dim_vec value = dim_combine(dim_values<DA>::value, SA, dim_values<DB>::value, SB, Div);
};
// SB is -1 for a quotient and Div is 2 for a square root; a product uses 1 for both.
template <class DA, int SA, class DB, int SB, std::intmax_t Div>
using combine_dim = typename make_dim_s<dim_combined<DA, SA, DB, SB, Div>>::type;

// Tells a unit based directly on a dimension vector from one based on another unit, which selects
// the version of flatten.
template <class T>
inline constexpr bool is_dimension_v = false;
template <class... D>
inline constexpr bool is_dimension_v<dimension_t<D...>> = true;

// Flattened definition of a unit: value of one unit in coherent units is
// ratio * pi^pi_exponent; coherent value = x * ratio * pi^pi_exponent + translation.
template <class Ratio, class Base, class Pi, class Translation, bool = is_dimension_v<Base>>
struct flatten {
  using ratio = typename Ratio::type;
  using dimension = Base;
  using pi = typename Pi::type;
  using translation = typename Translation::type;
};
// Folds the base unit in, so a chain of definitions collapses to one step: watt_hours_ is 1/1000
// of kilowatt_hours_ at 3600000, giving 3600. The translation is in Base units and is therefore
// scaled by the base ratio before the base's own translation is added.
template <class Ratio, class Base, class Pi, class Translation>
struct flatten<Ratio, Base, Pi, Translation, false> {
  using ratio = std::ratio_multiply<Ratio, typename Base::ratio_type>;
  using dimension = typename Base::dimension_type;
  using pi = std::ratio_add<Pi, typename Base::pi_exponent_type>;
  using translation = std::ratio_add<std::ratio_multiply<Translation, typename Base::ratio_type>,
                                     typename Base::translation_type>;
};
}  // namespace detail

// Unit definition: one unit is Ratio times Base (a dimension vector or another unit),
// times pi^PiExponent, shifted by Translation (in Base units) on conversion to Base.
template <class Ratio, class Base, class PiExponent = std::ratio<0>, class Translation = std::ratio<0>>
struct conversion_factor : detail::_conversion_factor {
 private:
  using flat = detail::flatten<Ratio, Base, PiExponent, Translation>;

 public:
  using ratio_type = typename flat::ratio;
  using dimension_type = typename flat::dimension;
  using pi_exponent_type = typename flat::pi;
  using translation_type = typename flat::translation;
};

namespace detail {
// Unit tags declared directly on a dimension vector; products, quotients and roots
// that come out with exactly such a definition get the named tag.
template <class CF>
struct named_unit {
  using type = CF;
};

// The bare definition of a tag, used as the key of named_unit. A catalogue tag is a type of its
// own and never equal to this, which is also how angle_dropping tells an unnamed unit from a named
// one.
template <class U>
using canonical_t = conversion_factor<typename U::ratio_type, typename U::dimension_type,
                                      typename U::pi_exponent_type, typename U::translation_type>;
}  // namespace detail

// Ends without a semicolon; the line that uses it supplies one.
#define ZELK_UNIT_NAMED(tag, nm, abbr)            \
  static constexpr const char name[] = nm;        \
  static constexpr const char abbreviation[] = abbr

// A tag with a name and abbreviation, declared on a dimension vector: registered for lookup.
#define ZELK_UNIT_BASE(ns, tag, nm, abbr, ...)                                                  \
  namespace ns {                                                                                \
  struct tag : ::units::conversion_factor<__VA_ARGS__> {                                        \
    ZELK_UNIT_NAMED(tag, nm, abbr);                                                             \
  };                                                                                            \
  }                                                                                             \
  template <>                                                                                   \
  struct detail::named_unit<::units::detail::canonical_t<ns::tag>> {                            \
    using type = ns::tag;                                                                       \
  }
// The same without name and abbreviation (no text form).
#define ZELK_UNIT_BASE_ANON(ns, tag, ...)                                                       \
  namespace ns {                                                                                \
  struct tag : ::units::conversion_factor<__VA_ARGS__> {};                                      \
  }                                                                                             \
  template <>                                                                                   \
  struct detail::named_unit<::units::detail::canonical_t<ns::tag>> {                            \
    using type = ns::tag;                                                                       \
  }
// Tags declared relative to another unit: never picked by lookup.
#define ZELK_UNIT_REL(ns, tag, nm, abbr, ...)          \
  namespace ns {                                       \
  struct tag : ::units::conversion_factor<__VA_ARGS__> { \
    ZELK_UNIT_NAMED(tag, nm, abbr);                    \
  };                                                   \
  }
// Defines no text form and no lookup entry; a computed result with this definition keeps its bare
// conversion_factor type.
#define ZELK_UNIT_REL_ANON(ns, tag, ...) \
  namespace ns {                         \
  struct tag : ::units::conversion_factor<__VA_ARGS__> {}; \
  }

namespace detail {
template <class Tag, std::intmax_t N, std::intmax_t D = 1>
using d = dim<Tag, std::ratio<N, D>>;
using A = dimension::angle_tag;
using I = dimension::current_tag;
using L = dimension::length_tag;
using M = dimension::mass_tag;
using K = dimension::temperature_tag;
using T = dimension::time_tag;
}  // namespace detail

// Registered by hand because the macros wrap a tag in a nested namespace. It is the unit of a
// quotient of equal dimensions and the numerator of inverse_t.
struct dimensionless_unit : conversion_factor<std::ratio<1>, dimension_t<>> {};
template <>
struct detail::named_unit<detail::canonical_t<dimensionless_unit>> {
  using type = dimensionless_unit;
};

// Catalogue. Dimension entries are listed in canonical order.
using detail::d;
ZELK_UNIT_BASE(angle, radians_, "radians", "rad", std::ratio<1>, dimension_t<d<detail::A, 1>>);
// One degree is pi/180 rad. Pi stays a separate exponent because no std::ratio can hold it
// exactly.
ZELK_UNIT_REL(angle, degrees_, "degrees", "deg", std::ratio<1, 180>, angle::radians_, std::ratio<1>);
ZELK_UNIT_REL_ANON(angle, microradians_, std::ratio<1, 1000000>, angle::radians_);

ZELK_UNIT_BASE_ANON(angular_velocity, radians_per_second_, std::ratio<1>,
                    dimension_t<d<detail::A, 1>, d<detail::T, -1>>);
// One revolution per minute is 2 pi / 60 rad/s, so 30 rpm are pi rad/s.
ZELK_UNIT_REL(angular_velocity, revolutions_per_minute_, "revolutions_per_minute", "rpm",
              std::ratio<2, 60>, angular_velocity::radians_per_second_, std::ratio<1>);
// Matches the quotient of rpm by seconds: ratio 1/30, pi to the first power, angle 1 and time -1 -
// 1 = -2. Lookup therefore gives that quotient this name.
ZELK_UNIT_BASE(angular_velocity, rpms_per_second_, "rpms_per_second", "rpm_per_s", std::ratio<1, 30>,
               dimension_t<d<detail::A, 1>, d<detail::T, -2>>, std::ratio<1>);
ZELK_UNIT_BASE(angular_velocity, inv_secs_2_, "inv_secs_2", "inv_s2", std::ratio<1>,
               dimension_t<d<detail::T, -2>>);

ZELK_UNIT_BASE(current, amperes_, "amperes", "A", std::ratio<1>, dimension_t<d<detail::I, 1>>);
// Amperes times ohms reach exactly this definition, with current 1 - 2 = -1. Volts times amperes
// cancel the current and give watts_.
ZELK_UNIT_BASE(voltage, volts_, "volts", "V", std::ratio<1>,
               dimension_t<d<detail::I, -1>, d<detail::L, 2>, d<detail::M, 1>, d<detail::T, -3>>);
ZELK_UNIT_BASE(power, watts_, "watts", "W", std::ratio<1>,
               dimension_t<d<detail::L, 2>, d<detail::M, 1>, d<detail::T, -3>>);

ZELK_UNIT_BASE_ANON(energy, joules_, std::ratio<1>,
                    dimension_t<d<detail::L, 2>, d<detail::M, 1>, d<detail::T, -2>>);
ZELK_UNIT_REL_ANON(energy, microjoules_, std::ratio<1, 1000000>, energy::joules_);
ZELK_UNIT_REL_ANON(energy, kilowatt_hours_, std::ratio<3600000>, energy::joules_);
ZELK_UNIT_REL(energy, watt_hours_, "watt_hours", "Wh", std::ratio<1, 1000>, energy::kilowatt_hours_);

// Amperes times seconds have ratio 1, not 3600, so they stay an unnamed unit that still converts
// here: 7200 A s are 2 Ah.
ZELK_UNIT_BASE(charge, ampere_hours_, "ampere_hours", "Ah", std::ratio<3600>,
               dimension_t<d<detail::I, 1>, d<detail::T, 1>>);

ZELK_UNIT_BASE(time, seconds_, "seconds", "s", std::ratio<1>, dimension_t<d<detail::T, 1>>);
ZELK_UNIT_REL(time, milliseconds_, "milliseconds", "ms", std::ratio<1, 1000>, time::seconds_);
ZELK_UNIT_REL(time, microseconds_, "microseconds", "us", std::ratio<1, 1000000>, time::seconds_);
ZELK_UNIT_REL_ANON(time, nanoseconds_, std::ratio<1, 1000000000>, time::seconds_);

// One over seconds looks up to this tag. One over milliseconds has ratio 1000 and stays unnamed,
// since kilohertz_ is relative.
ZELK_UNIT_BASE(frequency, hertz_, "hertz", "Hz", std::ratio<1>, dimension_t<d<detail::T, -1>>);
ZELK_UNIT_REL(frequency, kilohertz_, "kilohertz", "kHz", std::ratio<1000>, frequency::hertz_);

// Shares the full definition of joules_. It must stay relative, because registering both would
// specialise named_unit twice for one key.
ZELK_UNIT_REL(torque, newton_meters_, "newton_meters", "Nm", std::ratio<1>, energy::joules_);
// Nm divided by rpm gives ratio 1 / (1/30) = 30, angle -1, time -2 + 1 = -1 and pi to the power
// -1, which is the definition entered here.
ZELK_UNIT_BASE(torque, newton_meters_per_rpm_, "newton_meters_per_rpm", "Nm_per_rpm", std::ratio<30>,
               dimension_t<d<detail::A, -1>, d<detail::L, 2>, d<detail::M, 1>, d<detail::T, -1>>,
               std::ratio<-1>);

ZELK_UNIT_BASE(impedance, ohms_, "ohms", "Ohm", std::ratio<1>,
               dimension_t<d<detail::I, -2>, d<detail::L, 2>, d<detail::M, 1>, d<detail::T, -3>>);
ZELK_UNIT_REL(impedance, milliohms_, "milliohms", "mOhm", std::ratio<1, 1000>, impedance::ohms_);

// Ohms times seconds arrive here, with time -3 + 1 = -2.
ZELK_UNIT_BASE_ANON(inductance, henries_, std::ratio<1>,
                    dimension_t<d<detail::I, -2>, d<detail::L, 2>, d<detail::M, 1>, d<detail::T, -2>>);
ZELK_UNIT_REL(inductance, millihenries_, "millihenries", "mH", std::ratio<1, 1000>, inductance::henries_);
ZELK_UNIT_REL(inductance, microhenries_, "microhenries", "uH", std::ratio<1, 1000000>,
              inductance::henries_);

// Volts times seconds give this tag. Webers times rad/s keep an angle exponent and so reach volts
// only by the explicit conversion.
ZELK_UNIT_BASE(magnetic_flux, webers_, "webers", "Wb", std::ratio<1>,
               dimension_t<d<detail::I, -1>, d<detail::L, 2>, d<detail::M, 1>, d<detail::T, -2>>);
ZELK_UNIT_REL(magnetic_flux, milliwebers_, "milliwebers", "mWb", std::ratio<1, 1000>,
              magnetic_flux::webers_);

// Seconds divided by ohms give this definition, with time 1 + 3 = 4.
ZELK_UNIT_BASE_ANON(capacitance, farads_, std::ratio<1>,
                    dimension_t<d<detail::I, 2>, d<detail::L, -2>, d<detail::M, -1>, d<detail::T, 4>>);
ZELK_UNIT_REL(capacitance, microfarads_, "microfarads", "uF", std::ratio<1, 1000000>,
              capacitance::farads_);
ZELK_UNIT_BASE_ANON(conductance, siemens_, std::ratio<1>,
                    dimension_t<d<detail::I, 2>, d<detail::L, -2>, d<detail::M, -1>, d<detail::T, 3>>);

ZELK_UNIT_BASE_ANON(temperature, kelvin_, std::ratio<1>, dimension_t<d<detail::K, 1>>);
// A Celsius value x is x + 273.15 K. The translation takes part in conversion only; adding or
// subtracting two Celsius values works on their bare magnitudes.
ZELK_UNIT_REL(temperature, celsius_, "celsius", "degC", std::ratio<1>, temperature::kelvin_,
              std::ratio<0>, std::ratio<27315, 100>);
// Entered per coherent kelvin without a translation, as only the size of a degree matters in a
// rate. Multiplied by a Celsius quantity on its right, it gives watts_.
ZELK_UNIT_BASE(temperature, watts_per_celsius_, "watts_per_celsius", "W_per_degC", std::ratio<1>,
               dimension_t<d<detail::L, 2>, d<detail::M, 1>, d<detail::K, -1>, d<detail::T, -3>>);
ZELK_UNIT_BASE(temperature, joules_per_celsius_, "joules_per_celsius", "J_per_degC", std::ratio<1>,
               dimension_t<d<detail::L, 2>, d<detail::M, 1>, d<detail::K, -1>, d<detail::T, -2>>);

ZELK_UNIT_BASE_ANON(mechanics, inertia_, std::ratio<1>, dimension_t<d<detail::L, 2>, d<detail::M, 1>>);
// 1 g cm2 is 1e-3 kg times 1e-4 m2, that is 1e-7 of the coherent unit. It can be registered beside
// inertia_ because the ratio is part of the key.
ZELK_UNIT_BASE(mechanics, grams_cm2_, "grams_cm2", "g_cm2", std::ratio<1, 10000000>,
               dimension_t<d<detail::L, 2>, d<detail::M, 1>>);

ZELK_UNIT_BASE(observer, hertz_per_weber_square_, "hertz_per_weber_square", "Hz_per_Wb2", std::ratio<1>,
               dimension_t<d<detail::I, 2>, d<detail::L, -4>, d<detail::M, -2>, d<detail::T, 3>>);
ZELK_UNIT_BASE(observer, ohms_per_second_, "ohms_per_second", "ohm_per_s", std::ratio<1>,
               dimension_t<d<detail::I, -2>, d<detail::L, 2>, d<detail::M, 1>, d<detail::T, -4>>);

// Has the same definition as dimensionless_unit, so it has to be relative. Its ratio of 1 also
// gives the quantity an implicit conversion to float, which parts_per_million_ does not get.
ZELK_UNIT_REL(dutycycle_dim, dutycycles_, "dutycycles", "duty", std::ratio<1>, dimensionless_unit);
ZELK_UNIT_REL_ANON(concentration, parts_per_million_, std::ratio<1, 1000000>, dimensionless_unit);

ZELK_UNIT_BASE_ANON(solid_angle, steradians_, std::ratio<1>, dimension_t<d<detail::A, 2>>);
// Matches degrees times degrees: 1/180 squared is 1/32400, with pi squared.
ZELK_UNIT_BASE_ANON(solid_angle, degrees_squared_, std::ratio<1, 32400>, dimension_t<d<detail::A, 2>>,
                    std::ratio<2>);

#undef ZELK_UNIT_NAMED
#undef ZELK_UNIT_BASE
#undef ZELK_UNIT_BASE_ANON
#undef ZELK_UNIT_REL
#undef ZELK_UNIT_REL_ANON

// Declared only. The one definition is the float, linear specialisation below, so any other T or S
// leaves an incomplete type.
template <class U, class T = float, class S = linear_scale>
class unit;

namespace detail {
constexpr float pi_f = 3.14159265358979323846f;  // 3.14159274f
// The values of FLT_EPSILON, FLT_MIN and FLT_MAX, written out because <cfloat> is not included
// here.
constexpr float flt_epsilon = 1.1920928955078125e-07f;
constexpr float flt_min = 1.17549435082228750797e-38f;
constexpr float flt_max = 3.40282346638528859812e+38f;

template <class U>
inline constexpr bool is_dimensionless_v = std::is_same_v<typename U::dimension_type, dimension_t<>>;

template <class A, class B>
inline constexpr bool same_dimension_v =
    std::is_same_v<typename A::dimension_type, typename B::dimension_type>;

// An unregistered definition comes back unchanged, so even a result without a name has a usable
// unit.
template <class CF>
using lookup_t = typename named_unit<CF>::type;

// Value of one unit in coherent units, for choosing the finer of two units.
template <class U>
constexpr long double coherent_value() {
  // For rpm the result is pi/30, about 0.105, against 1 for rad/s, so common_t picks rpm for that
  // pair.
  long double v = static_cast<long double>(U::ratio_type::num) / U::ratio_type::den;
  constexpr long double pi = 3.14159265358979323846264338327950288L;
  using P = typename U::pi_exponent_type;
  static_assert(P::den == 1 || P::den == 2, "pi exponent must be a multiple of 1/2");
  // One loop handles positive powers and the other negative ones. With denominator 2 each step is
  // a factor of sqrt(pi), about 1.772.
  for (std::intmax_t k = 0; k < P::num; ++k) v *= (P::den == 1 ? pi : 1.7724538509055160273L);
  for (std::intmax_t k = 0; k > P::num; --k) v /= (P::den == 1 ? pi : 1.7724538509055160273L);
  return v;
}

// The finer of two units of one dimension (the left one when they are worth the same).
template <class A, class B>
using common_t = std::conditional_t<(coherent_value<B>() < coherent_value<A>()), B, A>;

// Ratios multiply while the exponents of the dimensions and of pi add, and the result is then
// looked up by name.
template <class A, class B>
using product_t = lookup_t<conversion_factor<
    std::ratio_multiply<typename A::ratio_type, typename B::ratio_type>,
    combine_dim<typename A::dimension_type, 1, typename B::dimension_type, 1, 1>,
    std::ratio_add<typename A::pi_exponent_type, typename B::pi_exponent_type>,
    typename A::translation_type>>;

// Ratios divide and exponents subtract, so volts by amperes finds ohms_, and a power of pi common
// to both sides cancels.
template <class A, class B>
using quotient_t = lookup_t<conversion_factor<
    std::ratio_divide<typename A::ratio_type, typename B::ratio_type>,
    combine_dim<typename A::dimension_type, 1, typename B::dimension_type, -1, 1>,
    std::ratio_subtract<typename A::pi_exponent_type, typename B::pi_exponent_type>,
    typename A::translation_type>>;

template <class B>
using inverse_t = quotient_t<dimensionless_unit, B>;

// Binary search for a non-negative v that keeps lo * lo <= v < hi * hi. Comparing mid with v / mid
// avoids the overflow of mid * mid, and mid is at least 1 inside the loop. isqrt(10) gives 3.
constexpr std::intmax_t isqrt(std::intmax_t v) {
  std::intmax_t lo = 0, hi = 3037000500;  // floor(sqrt(2^63)) + 1
  while (hi - lo > 1) {
    std::intmax_t mid = lo + (hi - lo) / 2;
    (mid <= v / mid ? lo : hi) = mid;
  }
  return lo;
}
// A rational square root: exact when numerator and denominator are squares, otherwise
// the best continued-fraction approximation with terms below 2^31.
template <class R>
struct sqrt_ratio {
  // 1/32400 is exact and gives 1/180. For 1/10000000 the denominator is not a square (3162 squared
  // is 9998244), so the approximation is used.
  static constexpr std::intmax_t sn = isqrt(R::num), sd = isqrt(R::den);
  static constexpr bool exact = sn * sn == R::num && sd * sd == R::den;
  // Newton's method from a start at or above the root, the larger of 1 and x. A large x first
  // roughly halves at each step, which the fixed count leaves ample room for.
  static constexpr long double root = [] {
    long double x = static_cast<long double>(R::num) / R::den, r = x < 1 ? 1 : x;
    for (int i = 0; i < 200; ++i) r = (x / r + r) / 2;
    return r;
  }();
  struct frac {
    std::intmax_t n, d;
  };
  // h1/k1 is the latest convergent and h0/k0 the one before it. For a root of 2 the terms 1, 2, 2
  // give 1/1, 3/2 and 7/5.
  static constexpr frac approx = [] {
    std::intmax_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    long double x = root;
    for (int i = 0; i < 40; ++i) {
      auto a = static_cast<std::intmax_t>(x);
      std::intmax_t h2 = a * h1 + h0, k2 = a * k1 + k0;
      // Leaves before storing the new pair, so the last convergent within the bound is returned.
      if (h2 > (std::intmax_t{1} << 31) || k2 > (std::intmax_t{1} << 31)) break;
      h0 = h1; h1 = h2; k0 = k1; k1 = k2;
      long double f = x - a;
      // A remainder this small means the expansion is done; going on would divide by zero or
      // nearly so.
      if (f < 1e-18L) break;
      x = 1 / f;
    }
    return frac{h1, k1};
  }();
  using type = std::conditional_t<exact, std::ratio<sn, sd>, std::ratio<approx.n, approx.d>>;
};

// Halves the dimension and pi exponents, so inv_secs_2_ becomes hertz_. An odd power of pi leaves
// a half exponent, as in the root of an rpm quantity, which is why coherent_value accepts halves.
template <class A>
using sqrt_t = lookup_t<conversion_factor<
    typename sqrt_ratio<typename A::ratio_type>::type,
    combine_dim<typename A::dimension_type, 1, dimension_t<>, 1, 2>,
    std::ratio_divide<typename A::pi_exponent_type, std::ratio<2>>, std::ratio<0>>>;

template <class From, class To>
inline constexpr bool convertible_v = same_dimension_v<From, To>;

// A product unit whose dimension differs only by one angle exponent (torque times speed
// into power): an explicit conversion only, and never from a named unit such as rad/s.
template <class From, class To>
constexpr bool angle_dropping() {
  // Only a bare definition equals its canonical form, so catalogue tags are refused here. Nm times
  // rpm is bare and may go on to watts_.
  if (!std::is_same_v<From, canonical_t<From>>) return false;
  constexpr dim_vec f = dim_values<typename From::dimension_type>::value;
  constexpr dim_vec t = dim_values<typename To::dimension_type>::value;
  // The source must have angle to the first power and the target no angle at all.
  if (!(f.num[0] == 1 && f.den[0] == 1 && t.num[0] == 0)) return false;
  bool any = false;
  for (int i = 1; i < 6; ++i) {
    if (f.num[i] != t.num[i] || f.den[i] != t.den[i]) return false;
    any = any || t.num[i] != 0;
  }
  // At least one other exponent must remain, so a pure angle never becomes a plain number this
  // way.
  return any;
}
}  // namespace detail

// Magnitude x in unit From expressed in unit To: pi step, then one multiplication and
// one division by the reduced ratio, then the translation; each in single precision.
template <class From, class To>
constexpr float convert(float x) noexcept {
  using R = std::ratio_divide<typename From::ratio_type, typename To::ratio_type>;
  using K = std::ratio_subtract<typename From::pi_exponent_type, typename To::pi_exponent_type>;
  // A half power left by a square root cancels only against another half power; any other pairing
  // stops compilation here.
  static_assert(K::den == 1, "conversion needs an integral power of pi");
  // Offset in To units: (T_from - T_to) / ratio_to.
  using Off = std::ratio_divide<
      std::ratio_subtract<typename From::translation_type, typename To::translation_type>,
      typename To::ratio_type>;
  // Units with the same definition pass the value through untouched, with no rounding.
  if constexpr (R::num == 1 && R::den == 1 && K::num == 0 && Off::num == 0) {
    return x;
  } else {
    // For 60 rpm to rad/s, pi times 60 is about 188.5, the numerator is 1, and division by 30
    // gives about 6.283. Each step rounds, so reordering them can change the last bits of the
    // result.
    for (std::intmax_t k = 0; k < K::num; ++k) x = detail::pi_f * x;
    for (std::intmax_t k = 0; k > K::num; --k) x = x / detail::pi_f;
    if constexpr (R::num != 1) x = x * static_cast<float>(R::num);
    // A whole denominator is divided by, not turned into a factor: 1500 ms become 1500 / 1000 =
    // 1.5 s, whereas a factor of 0.001 would already be rounded itself.
    if constexpr (R::den != 1) x = x / static_cast<float>(R::den);
    if constexpr (Off::num != 0) {
      if constexpr (Off::den == 1) {
        x = x + static_cast<float>(Off::num);
      } else {
        // Computed at compile time in long double and then narrowed. From Celsius to kelvin it is
        // 273.15, and the negative of that the other way.
        constexpr float off = static_cast<float>(static_cast<long double>(Off::num) / Off::den);
        x = x + off;
      }
    }
    return x;
  }
}

namespace detail {
// Covers bool and the character types as well as the numeric ones, as std::is_arithmetic does.
template <class T>
concept arithmetic = std::is_arithmetic_v<T>;

// std::chrono::duration without including <chrono>.
template <class D>
concept duration_like = requires(const D& d) {
  typename D::rep;
  typename D::period;
  d.count();
} && std::is_arithmetic_v<typename D::rep>;

// Seconds scaled by a std::ratio period, as a unit tag for conversion.
template <class Period>
struct period_unit : conversion_factor<typename Period::type, dimension_t<d<T, 1>>> {};
}  // namespace detail

// The float is the only state. The tag is a base class so that its constants and name can be
// reached through the quantity, as in degree_t::ratio_type. Each unit makes a distinct type, so
// adding different dimensions fails to compile, while units of one dimension convert implicitly.
template <class U>
class unit<U, float, linear_scale> : public U, public linear_scale, detail::_unit {
  static_assert(std::is_base_of_v<detail::_conversion_factor, U>, "U must be a unit tag");

 public:
  using unit_type = U;
  using underlying_type = float;
  static constexpr bool is_dimensionless = detail::is_dimensionless_v<U>;

  // A default-constructed quantity is 0, through the initialiser of m_value.
  constexpr unit() noexcept = default;

  // From a magnitude: stored as float, no scaling. Implicit only for dimensionless values.
  template <detail::arithmetic N>
  constexpr explicit(!is_dimensionless) unit(N v) noexcept : m_value(static_cast<float>(v)) {}

  // From another unit of the same dimension: converted.
  template <class U2>
    requires detail::convertible_v<U2, U>
  constexpr unit(const unit<U2, float, linear_scale>& o) noexcept
      : m_value(convert<U2, U>(o.template to<float>())) {}

  // Torque times speed into power and the like: explicit only.
  template <class U2>
    requires(detail::angle_dropping<U2, U>())
  constexpr explicit unit(const unit<U2, float, linear_scale>& o) noexcept
      : m_value(convert<U2, U>(o.template to<float>())) {}

  // From a std::chrono::duration (time units only): count as float, then converted.
  template <detail::duration_like D>
    requires std::is_same_v<typename U::dimension_type, dimension_t<dim<dimension::time_tag, std::ratio<1>>>>
  constexpr unit(const D& d) noexcept
      : m_value(convert<detail::period_unit<typename D::period>, U>(static_cast<float>(d.count()))) {}

  // Gives the magnitude in this unit without scaling. An integer N truncates towards zero, so 2.9
  // becomes 2, and the value has to fit in N.
  template <class N>
  constexpr N to() const noexcept {
    return static_cast<N>(m_value);
  }
  constexpr float value() const noexcept { return m_value; }
  // Writes through this reference go straight to the magnitude, so the caller must supply a number
  // already in this unit.
  constexpr float& as_underlying_ref() noexcept { return m_value; }
  constexpr const float& as_underlying_ref() const noexcept { return m_value; }

  template <detail::arithmetic N>
  constexpr explicit operator N() const noexcept {
    return static_cast<N>(m_value);
  }
  // Allowed only for ratio 1. In parts_per_million_ the magnitude 500 means 0.0005, and an
  // implicit float would drop that factor.
  constexpr operator float() const noexcept
    requires(is_dimensionless && std::ratio_equal_v<typename U::ratio_type, std::ratio<1>>)
  {
    return m_value;
  }

  constexpr unit operator-() const noexcept { return unit::from_raw(-m_value); }
  constexpr unit operator+() const noexcept { return *this; }

  // An operand in another unit is converted to this one by the implicit constructor, so the left
  // unit is kept: 1 s += 500 ms is 1.5 s, while operator+ gives 1500 ms.
  constexpr unit& operator+=(const unit& b) noexcept {
    m_value = m_value + b.m_value;
    return *this;
  }
  constexpr unit& operator-=(const unit& b) noexcept {
    m_value = m_value - b.m_value;
    return *this;
  }
  // n is converted to float before the product, so a double factor does not widen the arithmetic.
  template <detail::arithmetic N>
  constexpr unit& operator*=(N n) noexcept {
    m_value = m_value * static_cast<float>(n);
    return *this;
  }
  template <detail::arithmetic N>
  constexpr unit& operator/=(N n) noexcept {
    m_value = m_value / static_cast<float>(n);
    return *this;
  }
  // The factor is first brought to ratio 1, so multiplying by 500000 ppm halves the value.
  template <class U2>
    requires detail::is_dimensionless_v<U2>
  constexpr unit& operator*=(const unit<U2, float, linear_scale>& n) noexcept {
    m_value = m_value * convert<U2, dimensionless_unit>(n.template to<float>());
    return *this;
  }
  template <class U2>
    requires detail::is_dimensionless_v<U2>
  constexpr unit& operator/=(const unit<U2, float, linear_scale>& n) noexcept {
    m_value = m_value / convert<U2, dimensionless_unit>(n.template to<float>());
    return *this;
  }

  // Takes a magnitude already expressed in this unit. The operators use it for results whose
  // scaling is carried by the tag: 2 V times 500 ms is stored as 1000 in a unit of 1/1000 J.
  static constexpr unit from_raw(float v) noexcept {
    unit u;
    u.m_value = v;
    return u;
  }

 private:
  float m_value = 0.0f;
};

namespace detail {
template <class U>
constexpr float mag(const unit<U>& a) noexcept {
  return a.template to<float>();
}
// 250000 ppm give 0.25, and a duty cycle of 0.25 stays 0.25.
template <class U>
constexpr float scalar_of(const unit<U>& a) noexcept {
  return convert<U, dimensionless_unit>(mag(a));
}
}  // namespace detail

// Sum and difference: same unit directly, else in the finer of the two units.
template <class A, class B>
  requires detail::same_dimension_v<A, B>
constexpr auto operator+(const unit<A, float, linear_scale>& a, const unit<B, float, linear_scale>& b) noexcept {
  using C = detail::common_t<A, B>;
  // For 1 s + 500 ms, milliseconds are finer, so the sum is 1000 + 500 = 1500 ms. The result type
  // can therefore differ from that of the left operand.
  return unit<C>::from_raw(convert<A, C>(detail::mag(a)) + convert<B, C>(detail::mag(b)));
}
template <class A, class B>
  requires detail::same_dimension_v<A, B>
constexpr auto operator-(const unit<A, float, linear_scale>& a, const unit<B, float, linear_scale>& b) noexcept {
  using C = detail::common_t<A, B>;
  return unit<C>::from_raw(convert<A, C>(detail::mag(a)) - convert<B, C>(detail::mag(b)));
}

// Product: the float product in the product unit; a dimensionless factor only scales.
template <class A, class B>
constexpr auto operator*(const unit<A, float, linear_scale>& a, const unit<B, float, linear_scale>& b) noexcept {
  // The case of two plain factors must come first; the next branch would otherwise return the unit
  // of the left operand instead of dimensionless_unit.
  if constexpr (detail::is_dimensionless_v<A> && detail::is_dimensionless_v<B>)
    return unit<dimensionless_unit>::from_raw(detail::scalar_of(a) * detail::scalar_of(b));
  else if constexpr (detail::is_dimensionless_v<B>)
    return unit<A>::from_raw(detail::scalar_of(b) * detail::mag(a));
  else if constexpr (detail::is_dimensionless_v<A>)
    return unit<B>::from_raw(detail::scalar_of(a) * detail::mag(b));
  else
    return unit<detail::product_t<A, B>>::from_raw(detail::mag(a) * detail::mag(b));
}

// Quotient: dimensionless for one dimension (in the finer unit), else the quotient unit.
template <class A, class B>
constexpr auto operator/(const unit<A, float, linear_scale>& a, const unit<B, float, linear_scale>& b) noexcept {
  // Equal units divide directly and skip the conversion. A zero divisor is not checked in any
  // branch, so the float result is then an infinity or NaN.
  if constexpr (std::is_same_v<A, B>) {
    return unit<dimensionless_unit>::from_raw(detail::mag(a) / detail::mag(b));
  } else if constexpr (detail::same_dimension_v<A, B>) {
    using C = detail::common_t<A, B>;
    // 1 s / 250 ms is 1000 / 250 = 4.
    return unit<dimensionless_unit>::from_raw(convert<A, C>(detail::mag(a)) /
                                              convert<B, C>(detail::mag(b)));
  } else if constexpr (detail::is_dimensionless_v<B>) {
    // 10 A divided by a duty cycle of 0.5 stays in amperes and gives 20 A.
    return unit<A>::from_raw(detail::mag(a) / detail::scalar_of(b));
  } else if constexpr (detail::is_dimensionless_v<A>) {
    // A plain 1 over 4 ms is 0.25 in a unit of 1000 Hz, which converts to 250 Hz.
    return unit<detail::inverse_t<B>>::from_raw(detail::scalar_of(a) / detail::mag(b));
  } else {
    return unit<detail::quotient_t<A, B>>::from_raw(detail::mag(a) / detail::mag(b));
  }
}

// Plain numbers: converted to float first.
template <class A, detail::arithmetic N>
constexpr unit<A, float, linear_scale> operator*(const unit<A, float, linear_scale>& a, N n) noexcept {
  return unit<A, float, linear_scale>::from_raw(static_cast<float>(n) * detail::mag(a));
}
template <class A, detail::arithmetic N>
constexpr unit<A, float, linear_scale> operator*(N n, const unit<A, float, linear_scale>& a) noexcept {
  return unit<A, float, linear_scale>::from_raw(static_cast<float>(n) * detail::mag(a));
}
template <class A, detail::arithmetic N>
constexpr unit<A, float, linear_scale> operator/(const unit<A, float, linear_scale>& a, N n) noexcept {
  return unit<A, float, linear_scale>::from_raw(detail::mag(a) / static_cast<float>(n));
}
template <class A, detail::arithmetic N>
constexpr auto operator/(N n, const unit<A, float, linear_scale>& a) noexcept {
  // The unit is inverted along with the value: 1 / second_t(4) is 0.25 Hz.
  return unit<detail::inverse_t<A>>::from_raw(static_cast<float>(n) / detail::mag(a));
}

// Approximate equality: |a - b| below epsilon times |a + b|, or below the smallest
// normal float. When a + b overflows for finite operands the sum is taken on halves,
// which is exact there, so huge values of one sign are not all equal.
constexpr bool approx_equal(float a, float b) noexcept {
  // A NaN here, from a NaN operand or from two equal infinities, fails both comparisons at the
  // end, so the result is false.
  float dd = a - b;
  if (0 > dd) dd = -dd;
  float s = b + a;
  if (0 > s) s = -s;
  // a - a is 0 only for a finite a, which rules out infinities and NaN without <cmath>.
  if (s > detail::flt_max && a - a == 0 && b - b == 0) {
    s = b * 0.5f + a * 0.5f;
    if (0 > s) s = -s;
    // The halved sum is paired with a doubled epsilon, so the tolerance matches that of the other
    // branch.
    s = s * (detail::flt_epsilon * 2);
  } else {
    // For 100 and 100.001 the tolerance is about 200 * 1.19e-7 = 2.4e-5, below the difference of
    // 1e-3, so they are unequal. Opposite signs shrink the sum and with it the tolerance.
    s = s * detail::flt_epsilon;
  }
  if (s > dd) return true;
  // Covers values at or next to zero: for 0 and 0 the scaled sum is 0, which is not greater than
  // dd.
  return dd < detail::flt_min;
}

// Both operands go to the finer unit before the test, so 1 s against 1000 ms compares 1000 with
// 1000.
#define ZELK_UNIT_CMP(op, expr)                                                                       \
  template <class A, class B>                                                                         \
    requires detail::same_dimension_v<A, B>                                                           \
  constexpr bool operator op(const unit<A, float, linear_scale>& a,                                   \
                             const unit<B, float, linear_scale>& b) noexcept {                        \
    using C = detail::common_t<A, B>;                                                                 \
    const float x = convert<A, C>(detail::mag(a));                                                    \
    const float y = convert<B, C>(detail::mag(b));                                                    \
    return expr;                                                                                      \
  }
// Equality has a tolerance while the ordering tests are exact, so two neighbouring floats can be
// both == and <, and a value just above another can be == to it but not <=.
ZELK_UNIT_CMP(==, approx_equal(x, y))
ZELK_UNIT_CMP(!=, !approx_equal(x, y))
ZELK_UNIT_CMP(<, x < y)
ZELK_UNIT_CMP(<=, x <= y)
ZELK_UNIT_CMP(>, x > y)
ZELK_UNIT_CMP(>=, x >= y)
#undef ZELK_UNIT_CMP

// Mathematical helpers on the magnitudes.
template <class U>
constexpr unit<U, float, linear_scale> abs(const unit<U, float, linear_scale>& a) noexcept {
  // A NaN takes the negated branch and stays NaN.
  return detail::mag(a) >= 0 ? a : -a;
}
template <class U>
inline unit<U, float, linear_scale> fmod(const unit<U, float, linear_scale>& a,
                                         const unit<U, float, linear_scale>& b) noexcept {
  // The remainder takes the sign of a, so -10 deg by 360 deg stays -10 deg. The builtins in these
  // helpers avoid including <cmath>.
  return unit<U, float, linear_scale>::from_raw(__builtin_fmodf(detail::mag(a), detail::mag(b)));
}
template <class U>
inline unit<U, float, linear_scale> round(const unit<U, float, linear_scale>& a) noexcept {
  // Halves go away from zero, 2.5 to 3 and -2.5 to -3. Rounding is in the quantity's own unit: 1.5
  // s becomes 2 s, but 1500 ms stays as it is.
  return unit<U, float, linear_scale>::from_raw(__builtin_roundf(detail::mag(a)));
}
template <class U>
inline unit<U, float, linear_scale> floor(const unit<U, float, linear_scale>& a) noexcept {
  // Goes towards minus infinity, so -0.5 becomes -1.
  return unit<U, float, linear_scale>::from_raw(__builtin_floorf(detail::mag(a)));
}
template <class U>
inline unit<U, float, linear_scale> ceil(const unit<U, float, linear_scale>& a) noexcept {
  return unit<U, float, linear_scale>::from_raw(__builtin_ceilf(detail::mag(a)));
}
template <class U>
inline unit<U, float, linear_scale> fminf(const unit<U, float, linear_scale>& a,
                                          const unit<U, float, linear_scale>& b) noexcept {
  // If one magnitude is NaN the other is returned, unlike min below, which returns b whenever its
  // comparison fails.
  return unit<U, float, linear_scale>::from_raw(__builtin_fminf(detail::mag(a), detail::mag(b)));
}
template <class U>
constexpr unit<U, float, linear_scale> max(const unit<U, float, linear_scale>& a,
                                           const unit<U, float, linear_scale>& b) noexcept {
  // Equal magnitudes and a NaN on either side return b.
  return detail::mag(a) > detail::mag(b) ? a : b;
}
template <class U>
constexpr unit<U, float, linear_scale> min(const unit<U, float, linear_scale>& a,
                                           const unit<U, float, linear_scale>& b) noexcept {
  return detail::mag(a) < detail::mag(b) ? a : b;
}
// U is deduced from the argument, so no implicit conversion takes place and the constraint refuses
// degrees; such a value must be made a radian_t first.
template <class U>
inline unit<dimensionless_unit> sin(const unit<U, float, linear_scale>& a) noexcept
  requires std::is_same_v<U, angle::radians_>
{
  return unit<dimensionless_unit>::from_raw(__builtin_sinf(detail::mag(a)));
}
template <class U>
inline unit<dimensionless_unit> cos(const unit<U, float, linear_scale>& a) noexcept
  requires std::is_same_v<U, angle::radians_>
{
  return unit<dimensionless_unit>::from_raw(__builtin_cosf(detail::mag(a)));
}

// Newton square root of a magnitude; the simulation's numbers depend on this exact
// iteration. A two-value cycle, should one occur, ends on the smaller value.
float sqrt_newton(float x) noexcept;

template <class U>
inline unit<detail::sqrt_t<U>, float, linear_scale> sqrt(const unit<U, float, linear_scale>& a) noexcept {
  // The bare magnitude can be rooted because sqrt_t takes the root of the ratio as well: 4 in
  // inv_secs_2_ gives 2 Hz.
  return unit<detail::sqrt_t<U>, float, linear_scale>::from_raw(sqrt_newton(detail::mag(a)));
}

// A degrees quantity carried as one byte of 250 codes per revolution.
class byte_degree_t : public unit<angle::degrees_, float, linear_scale> {
 public:
  using base = unit<angle::degrees_, float, linear_scale>;
  constexpr byte_degree_t() noexcept = default;
  // Takes the degrees as they are, without reducing them to one turn or snapping them to a code.
  constexpr byte_degree_t(const base& b) noexcept : base(b) {}
  // Code 125 gives 125 * 360 / 250 = 180 deg. Codes above 249 are not reduced: 250 gives 360 deg
  // and 255 gives 367.2 deg.
  explicit constexpr byte_degree_t(std::uint8_t code) noexcept
      : base(base::from_raw(static_cast<float>(code) * 360.0f / 250.0f)) {}
  // Only a byte is a code: byte_degree_t(90.0f) would otherwise read 90 as code 90 (129.6
  // deg). Degrees come in as a degrees quantity.
  template <class A>
    requires(std::is_arithmetic_v<A> && !std::is_same_v<A, std::uint8_t>)
  byte_degree_t(A) = delete;
  // Codes of the firmware's sampler: degrees / 360 * 250, truncated. Both forms first reduce
  // the angle to [0, 360): a code only means a point of one turn, so -10 deg must not wrap
  // modulo 256 codes to 360 deg. NaN and infinities give code 0.
  // Inline for angles within one turn either way (the sampler's, four per interrupt).
  static std::uint8_t degree_to_byte(base deg) noexcept {
    const float d = deg.value();
    // 90 deg scale to 62.5 and truncate to code 62, which reads back as 89.28 deg.
    if (d >= 0.0f && d < 360.0f) return wrap_code(d / 360.0f * 250.0f);
    // -10 deg become 350 / 360 * 250, about 243.06, hence code 243.
    if (d < 0.0f && d > -360.0f) return wrap_code((d + 360.0f) / 360.0f * 250.0f);
    // Reached by a full turn or more either way, and by NaN, which fails both range tests above.
    return degree_to_byte_far(deg);
  }
  // Byte form as a record member: times 250, then divided by 360.
  std::uint8_t to_code() const noexcept;

 private:
  static std::uint8_t degree_to_byte_far(base deg) noexcept;
  // A tiny negative angle rounds up to 360 after the shift; that is code 0 again.
  static std::uint8_t wrap_code(float scaled) noexcept {
    // -1e-9 deg plus 360 rounds to 360.0f and scales to 250, which becomes 0. The two inline calls
    // pass at most 250, so one subtraction is enough for them.
    const int code = static_cast<int>(scaled);
    return static_cast<std::uint8_t>(code >= 250 ? code - 250 : code);
  }
};

}  // namespace units

using rpm_t = units::unit<units::angular_velocity::revolutions_per_minute_, float, units::linear_scale>;
using degree_t = units::unit<units::angle::degrees_, float, units::linear_scale>;
using newton_meter_t = units::unit<units::torque::newton_meters_, float, units::linear_scale>;
using ampere_t = units::unit<units::current::amperes_, float, units::linear_scale>;
using dutycycle_t = units::unit<units::dutycycle_dim::dutycycles_, float, units::linear_scale>;
using hertz_t = units::unit<units::frequency::hertz_, float, units::linear_scale>;
using second_t = units::unit<units::time::seconds_, float, units::linear_scale>;
using byte_degree_t = units::byte_degree_t;
using radian_t = units::unit<units::angle::radians_, float, units::linear_scale>;
using radians_per_second_t = units::unit<units::angular_velocity::radians_per_second_, float, units::linear_scale>;
using inv_secs_2_t = units::unit<units::angular_velocity::inv_secs_2_, float, units::linear_scale>;
