import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/**
 * A web application's session leak: every request without a session gets a new one, which keeps
 * a small object graph and a 64 KiB buffer for the session's lifetime (30 minutes by default).
 */
public class SessionLeakServlet extends HttpServlet {
  @Override
  protected void doGet(HttpServletRequest request, HttpServletResponse response)
      throws IOException {
    List<Object> cart = new ArrayList<>();
    for (int i = 0; i < 64; i++) {
      cart.add("item-" + i);
    }
    request.getSession(true).setAttribute("cart", cart);
    request.getSession().setAttribute("buffer", new byte[64 * 1024]);
    response.setContentType("text/plain");
    response.getWriter().println("ok");
  }
}
