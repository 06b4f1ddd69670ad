/** A class with enough methods and constants that each copy takes a good bite of metaspace. */
public class MetaspaceFiller {
  public int a(int x) { return x * 31 + 1; }
  public int b(int x) { return a(x) ^ 0x5bd1e995; }
  public long c(long x) { return x * 0x9E3779B97F4A7C15L; }
  public String d(String s) { return s + "filler-d" + s.length(); }
  public String e(String s) { return d(s) + "filler-e"; }
  public double f(double x) { return Math.sqrt(x) + 1.5; }
  public int g(int[] xs) { int sum = 0; for (int x : xs) { sum += x; } return sum; }
  public Object h(Object o) { return o == null ? "none" : o.toString(); }
  public int i(int x) { switch (x) { case 1: return 7; case 2: return 11; case 3: return 13; default: return x; } }
  public String j() { return "a fairly long constant string that lives in the constant pool of every copy"; }
}
